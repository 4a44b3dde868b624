// The game's TCP connections relayed through the tunnel end to end: real
// local TCP sockets, a real tarn-front process and real QUIC on loopback.
#include "base/common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "proto/table.h"
#include "tunnel/tunnel.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tarn::tunnel::Config;
using tarn::tunnel::Tunnel;
namespace fs = std::filesystem;

// Generous: the machine may be busy; nothing here measures speed.
constexpr auto patience = 30s;

bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = patience) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

std::string tempPath(const std::string& name) {
  return (fs::temp_directory_path() /
          ("tunnel_tcp_test_" + std::to_string(getpid()) + "_" + name))
      .string();
}

// Every log line of this test process, kept in a file the test can read.
class LogTap {
 public:
  LogTap() : path_(tempPath("log")) {
    f_ = std::fopen(path_.c_str(), "w+");
    tarn::setLogOutput(f_);
  }
  ~LogTap() {
    tarn::setLogOutput(stderr);
    std::fclose(f_);
    fs::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  std::FILE* f_ = nullptr;
};

// One tarn-front process; its start lines give the pin and the address.
class Front {
 public:
  explicit Front(std::vector<std::string> args) : record_(tempPath("record" + std::to_string(++n_))) {
    args.insert(args.begin(), {"--record", record_, "--knock-port", "-1"});
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> all = {TARN_FRONT_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, TARN_FRONT_EXE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    readStartLines(out[0]);
    close(out[0]);
  }
  ~Front() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove(record_);
  }

  std::string pin, listen;

  std::vector<nlohmann::json> events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["event"] == kind) out.push_back(j);
    }
    return out;
  }

 private:
  void readStartLines(int fd) {
    std::string buf;
    auto end = std::chrono::steady_clock::now() + patience;
    while (listen.empty() || pin.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
      char c[256];
      ssize_t n = read(fd, c, sizeof c);
      if (n <= 0) break;
      buf.append(c, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.starts_with("pin ")) pin = line.substr(4);
        if (line.starts_with("listen ")) listen = line.substr(7);
      }
    }
    ASSERT_FALSE(listen.empty()) << "tarn-front did not start";
  }

  static inline int n_ = 0;
  std::string record_;
  pid_t pid_ = -1;
};

// The game's end of one TCP connection to a mirrored port.
class GameTCP {
 public:
  explicit GameTCP(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    connected = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~GameTCP() { close(fd_); }

  bool sendAll(std::span<const char> d) const {
    while (!d.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, int(std::chrono::milliseconds(patience).count())) <= 0) return false;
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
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

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Every flow on a free port; flows 0 and 1 also take TCP.
Config tcpConfig(const Front& front) {
  Config c;
  c.LocalPorts.assign(size_t(tarn::proto::NumFlows()), 0);
  c.TCPFlow = [](uint8_t f) { return f < 2; };
  c.Front = front.listen;
  c.Pin = front.pin;
  return c;
}

// A tunnel with its Run on a thread of its own.
struct Running {
  explicit Running(Config c) {
    auto made = Tunnel::New(std::move(c));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text);
    if (made) t = std::move(*made);
    if (t) run = std::jthread([this](std::stop_token s) { t->Run(s); });
  }
  ~Running() {
    if (run.joinable()) {
      run.request_stop();
      run.join();
    }
    if (t) t->Close();
  }
  std::unique_ptr<Tunnel> t;
  std::jthread run;
};

// Two connections at once, on two flows, each carrying a few MiB both ways
// and half-closed by the game: the front echoes everything, sees the end of
// the game's side, and ends its own, which the game sees after the echo.
// The first connection is also what asks for the leg.
TEST(TunnelTCP, BytesBothWaysAndHalfClose) {
  LogTap log;
  Front front({"--tcp-mode", "echo"});
  Running r(tcpConfig(front));
  ASSERT_TRUE(r.t);
  EXPECT_FALSE(r.t->Connected());

  struct Case {
    uint8_t flow;
    size_t size;
  };
  const std::vector<Case> cases = {{0, 3u << 20}, {1, (2u << 20) + 12345}};
  std::vector<std::unique_ptr<GameTCP>> games;
  std::vector<std::string> sent;
  for (const auto& tc : cases) {
    games.push_back(std::make_unique<GameTCP>(r.t->BoundPort(tc.flow)));
    ASSERT_TRUE(games.back()->connected);
    sent.push_back(randomBytes(tc.size, tc.flow + 1));
  }
  std::vector<std::jthread> writers;
  for (size_t i = 0; i < cases.size(); ++i) {
    writers.emplace_back([&, i] {
      EXPECT_TRUE(games[i]->sendAll(sent[i]));
      games[i]->shutdownWrite();
    });
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    auto [ended, got] = games[i]->readToEnd();
    EXPECT_TRUE(ended) << "flow " << int(cases[i].flow);
    EXPECT_EQ(got.size(), sent[i].size());
    EXPECT_TRUE(got == sent[i]) << "flow " << int(cases[i].flow);
  }
  writers.clear();

  ASSERT_TRUE(waitFor([&] { return front.events("tcp_end").size() == cases.size(); }));
  auto tcp = front.events("tcp");
  ASSERT_EQ(tcp.size(), cases.size());
  std::set<int> flows;
  for (auto& e : tcp) {
    flows.insert(e["flow"].get<int>());
    EXPECT_FALSE(e.contains("payload_length"));
  }
  EXPECT_EQ(flows, (std::set<int>{0, 1}));
  // One leg carried both, and the relays logged nothing of their own.
  EXPECT_EQ(front.events("connection").size(), 1u);
  auto text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with("tunnel: connected\n")) << text;
}

// The front ending its side ends what the game receives; the connection
// is closed once the game's bytes have nowhere to go. A leg that ends closes
// the connections it carries. Neither touches the game's other connection.
TEST(TunnelTCP, FrontOrLegEndClosesTheConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> front;
  };
  const std::vector<Case> cases = {
      {"front ends the stream", {"--tcp-mode", "close"}},
      {"leg closed by the front", {"--tcp-mode", "silent", "--close-after-ms", "1500"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Front front(tc.front);
    Running r(tcpConfig(front));
    ASSERT_TRUE(r.t);
    GameTCP g(r.t->BoundPort(0));
    ASSERT_TRUE(g.connected);
    ASSERT_TRUE(waitFor([&] { return front.events("tcp").size() == 1; }));
    auto [ended, got] = g.readToEnd();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(g.closedWithin(patience));
  }
}

// Without a leg within the limit the connection is closed without a byte;
// the front never saw a relay.
TEST(TunnelTCP, NoLegInTimeClosesWithoutAByte) {
  Front front({"--no-auth-answer"});
  Running r(tcpConfig(front));
  ASSERT_TRUE(r.t);
  GameTCP g(r.t->BoundPort(1));
  ASSERT_TRUE(g.connected);
  auto [ended, got] = g.readToEnd();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(front.events("tcp").empty());
  EXPECT_FALSE(front.events("connection").empty());
}

// TCP bytes are not activity: a leg that carries only a busy relay is
// dropped by the idle watchdog, and the relay with it.
TEST(TunnelTCP, IdleWatchdogDropsALegCarryingOnlyTCP) {
  LogTap log;
  Front front({"--tcp-mode", "echo"});
  Config c = tcpConfig(front);
  c.IdleTimeout = 1s;
  c.InitialGrace = 1ms;
  Running r(c);
  ASSERT_TRUE(r.t);
  GameTCP g(r.t->BoundPort(0));
  ASSERT_TRUE(g.connected);
  const std::string ping = "ping";
  bool closed = waitFor([&] {
    if (!g.sendAll(ping)) return true;
    return g.readN(ping.size()) != ping;
  });
  EXPECT_TRUE(closed);
  EXPECT_NE(log.text().find("tunnel: idle - dropping the leg until traffic or Play\n"),
            std::string::npos);
  ASSERT_TRUE(waitFor([&] { return !front.events("close").empty(); }));
  EXPECT_EQ(front.events("close")[0]["reason"], "idle");
}

// Close stops accepting; a connection already relayed goes on. One still
// relayed when the tunnel goes away is simply dropped.
TEST(TunnelTCP, CloseKeepsRunningRelays) {
  Front front({"--tcp-mode", "echo"});
  std::optional<GameTCP> leftOpen;  // outlives the tunnel
  Running r(tcpConfig(front));
  ASSERT_TRUE(r.t);
  const int port = r.t->BoundPort(0);
  GameTCP before(port);
  ASSERT_TRUE(before.connected);
  ASSERT_TRUE(before.sendAll(std::string("one")));
  ASSERT_EQ(before.readN(3), "one");
  leftOpen.emplace(r.t->BoundPort(1));
  ASSERT_TRUE(leftOpen->sendAll(std::string("open")));
  ASSERT_EQ(leftOpen->readN(4), "open");

  r.t->Close();
  GameTCP after(port);
  EXPECT_FALSE(after.connected);

  ASSERT_TRUE(before.sendAll(std::string("two")));
  EXPECT_EQ(before.readN(3), "two");
  before.shutdownWrite();
  auto [ended, rest] = before.readToEnd();
  EXPECT_TRUE(ended);
  EXPECT_EQ(rest, "");
}

}  // namespace
