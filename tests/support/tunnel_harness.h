// What the tunnel's end-to-end tests share: the development front as a
// process, game clients on local UDP and TCP sockets, a tunnel running on a
// thread of its own, the process's log lines, and counts of the process's
// descriptors and threads. Everything is real and on loopback.
#pragma once
#include "base/common.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "proto/table.h"
#include "support/build_paths.h"
#include "support/front_process.h"
#include "support/path_emulator.h"
#include "support/scratch.h"
#include "tunnel/tunnel.h"

namespace tarn::testing_support {

using namespace std::chrono_literals;

// Generous: the machine may be busy; nothing here measures speed.
inline constexpr std::chrono::milliseconds patience = 30s;

inline bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = patience) {
  return eventually(ok, limit);
}

// The development front of this build, started with args.
class Front : public FrontProcess {
 public:
  explicit Front(const std::vector<std::string>& args) : FrontProcess(tarn::build::frontExe(), args) {
    EXPECT_TRUE(ok()) << error;
  }
};

// The quic-go front of bench/peer: another QUIC implementation, one that does
// not follow a client to a new address. Without --game it echoes game
// datagrams; it echoes TCP relay streams, and records only "connection"
// events. Built where Go is found: a test that needs it skips without it
// (if (!PeerFront::built()) GTEST_SKIP() << PeerFront::kMissing;).
class PeerFront : public FrontProcess {
 public:
  explicit PeerFront(const std::vector<std::string>& args = {})
      : FrontProcess(tarn::build::peerFrontExe(), args) {
    EXPECT_TRUE(ok()) << error;
  }
  static bool built() { return access(tarn::build::peerFrontExe(), X_OK) == 0; }
  static constexpr const char* kMissing =
      "the quic-go peer front (bench/peer, built into the peer folder of the build) is not built: it needs "
      "Go "
      "and Debian's quic-go (scripts/setup-deps installs them; the peer_bench_programs target builds it)";
};

// Every log line of this test process, kept in a file the test can read.
class LogTap {
 public:
  LogTap() : path_(dir_.path / "log") {
    f_ = std::fopen(path_.c_str(), "w+");
    setLogOutput(f_);
  }
  ~LogTap() {
    setLogOutput(stderr);
    std::fclose(f_);
  }
  std::string text() const { return readAll(path_); }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::FILE* f_ = nullptr;
};

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

inline bool canBind(int port, int type = SOCK_DGRAM) {
  int fd = socket(AF_INET, type, 0);
  auto a = loopback(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline bool canBindTCP(int port) { return canBind(port, SOCK_STREAM); }

// A game client: one UDP socket on 127.0.0.1.
class Game {
 public:
  Game() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    auto a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Game() { close(fd_); }
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  void send(int to, const std::string& d) const {
    auto a = loopback(to);
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram and the port it came from; nothing within the limit.
  std::optional<std::pair<std::string, int>> receive(std::chrono::milliseconds limit = 5s) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
    std::string b(65536, '\0');
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &l);
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return std::pair{b, int(ntohs(a.sin_port))};
  }
  // Sends until an answer comes: the first datagram of a leg only asks for it.
  std::optional<std::pair<std::string, int>> exchange(int to, const std::string& d,
                                                      std::chrono::milliseconds limit = patience) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      send(to, d);
      if (auto r = receive(500ms)) return r;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// The game's end of one TCP connection to a mirrored port.
class GameTCP {
 public:
  explicit GameTCP(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    connected = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~GameTCP() { close(fd_); }
  GameTCP(const GameTCP&) = delete;
  GameTCP& operator=(const GameTCP&) = delete;

  bool sendAll(std::span<const char> d) const {
    while (!d.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, int(patience.count())) <= 0) return false;
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d = d.subspan(size_t(n));
    }
    return true;
  }
  void shutdownWrite() const { shutdown(fd_, SHUT_WR); }

  // Reads until the end of the connection (or an error, or the limit).
  // Whether it ended, and what came.
  std::pair<bool, std::string> readToEnd() const {
    std::string got;
    auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return {false, got};
      char b[65536];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return {true, got};
      got.append(b, size_t(n));
    }
  }
  // Exactly n bytes, or what came before the end or the limit.
  std::string readN(size_t n) const {
    std::string got;
    auto end = std::chrono::steady_clock::now() + patience;
    while (got.size() < n) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
      char b[65536];
      ssize_t r = recv(fd_, b, std::min(sizeof b, n - got.size()), 0);
      if (r <= 0) break;
      got.append(b, size_t(r));
    }
    return got;
  }
  // Writes a byte now and then until the connection turns out closed.
  bool closedWithin(std::chrono::milliseconds limit) const {
    return waitFor(
        [&] {
          if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0) return true;
          std::this_thread::sleep_for(50ms);
          return false;
        },
        limit);
  }

  bool connected = false;

 private:
  int fd_ = -1;
};

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Every flow on a free port the system picks, and no TCP listeners.
inline tunnel::Config localConfig() {
  tunnel::Config c;
  c.LocalPorts.assign(size_t(proto::NumFlows()), 0);
  c.TCPFlow = [](uint8_t) { return false; };
  return c;
}

// The same, dialling front with its pin.
inline tunnel::Config localConfig(const FrontProcess& front) {
  tunnel::Config c = localConfig();
  c.Front = front.listen;
  c.Pin = front.pin;
  return c;
}

// The path to front's QUIC and knock ports, clear until told otherwise.
inline std::unique_ptr<FrontPath> pathTo(const FrontProcess& front, uint64_t seed = 1) {
  auto p = FrontPath::start(front.listenPort(), front.knockPort(), seed);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? std::move(*p) : nullptr;
}

// Dialling front, and knocking, through path.
inline tunnel::Config localConfig(const FrontProcess& front, const FrontPath& path) {
  tunnel::Config c = localConfig(front);
  c.Front = path.front();
  c.KnockPort = path.knockPort();
  return c;
}

// The same with AutoConnect: the tunnel dials as soon as it runs.
inline tunnel::Config autoConfig(const FrontProcess& front) {
  tunnel::Config c = localConfig(front);
  c.AutoConnect = true;
  return c;
}

// A tunnel with its Run on a thread of its own once started.
struct Running {
  explicit Running(tunnel::Config c) {
    auto made = tunnel::Tunnel::New(std::move(c));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text);
    if (made) t = std::move(*made);
  }
  void start() {
    run = std::jthread([this](std::stop_token s) { t->Run(s); });
  }
  // Starts the tunnel (made with AutoConnect) and waits for its first leg.
  bool startConnected() {
    if (!t) return false;
    start();
    return bool(t->WaitConnected({}, patience));
  }
  void stop() {
    if (run.joinable()) {
      run.request_stop();
      run.join();
    }
  }
  ~Running() {
    stop();
    if (t) t->Close();
  }
  std::unique_ptr<tunnel::Tunnel> t;
  std::jthread run;
};

// How many entries a folder of /proc/self has: open descriptors, threads.
inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n - 1;  // the folder's own descriptor while it is read
}
inline int openDescriptors() { return countEntries("/proc/self/fd"); }
inline int threadCount() { return countEntries("/proc/self/task") + 1; }

}  // namespace tarn::testing_support
