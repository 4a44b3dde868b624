// relay_bench: game datagrams through the tunnel to tarn-front's echo and
// back, against the same load sent straight to a plain UDP echo server on
// loopback. Reports round trips per second, loss, the round-trip latency the
// tunnel adds, the tunnel thread's CPU time per relayed datagram and the
// process's resident memory.
//
//   relay_bench [--front PATH] [--count N] [--rate R] [--seconds S] [--verbose 1]
//               [--record FRONT-RECORD-FILE] [--sizes ONE-SIZE] [--flood 0]
#include "base/common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "proto/table.h"
#include "tunnel/tunnel.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

int udpSocket(int port = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(port);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// The plain echo server the tunnel is compared with.
class DirectEcho {
 public:
  DirectEcho() : fd_(udpSocket()), thread_([this] { loop(); }) {}
  ~DirectEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return portOf(fd_); }

 private:
  void loop() {
    std::vector<char> b(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t l = sizeof from;
      ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n >= 0) sendto(fd_, b.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), l);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FrontProcess {
 public:
  FrontProcess(const std::string& exe, const std::string& record) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {exe, "--knock-port", "-1"};
    if (!record.empty()) args.insert(args.end(), {"--record", record});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string buf;
    auto end = Clock::now() + 20s;
    while ((pin.empty() || listen.empty()) && Clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char c[256];
      ssize_t n = read(out[0], c, sizeof c);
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
    close(out[0]);
  }
  ~FrontProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string pin, listen;

 private:
  pid_t pid_ = -1;
};

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct Load {
  double sentPerSec = 0;
  double recvPerSec = 0;
  double loss = 0;  // fraction
};

struct Latency {
  double p50us = 0;
  double p99us = 0;
};

// Sequential round trips: one datagram out, wait for its echo.
Latency pingPong(int target, size_t size, int count) {
  int fd = udpSocket();
  auto to = loopback(target);
  std::vector<char> out(size, 'p'), in(65536);
  std::vector<double> rtts;
  rtts.reserve(size_t(count));
  for (int i = 0; i < count + 200; ++i) {
    int64_t t0 = nowNs();
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    recv(fd, in.data(), in.size(), 0);
    if (i >= 200) rtts.push_back(double(nowNs() - t0) / 1000.0);  // the first ones warm up
  }
  close(fd);
  if (rtts.empty()) return {};
  std::sort(rtts.begin(), rtts.end());
  return {rtts[rtts.size() / 2], rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)]};
}

// A paced stream of datagrams at rate per second (0: as fast as possible)
// for the given time, with a receiver counting the echoes.
Load stream(int target, size_t size, double rate, std::chrono::milliseconds length) {
  int fd = udpSocket();
  auto to = loopback(target);
  std::atomic<bool> sending{true};
  std::atomic<int64_t> received{0};
  std::thread rx([&] {
    std::vector<char> in(65536);
    auto quietSince = Clock::now();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        if (recv(fd, in.data(), in.size(), 0) >= 0) received++;
        quietSince = Clock::now();
      } else if (!sending && Clock::now() - quietSince > 300ms) {
        return;
      }
    }
  });
  std::vector<char> out(size, 's');
  int64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + length;
  // Paced in 1-ms ticks with a sleep between them, so the sender does not
  // take a core the tunnel needs.
  for (auto now = start; now < end; now = Clock::now()) {
    const int64_t due = rate > 0 ? int64_t(std::chrono::duration<double>(now - start).count() * rate)
                                 : sent + 64;
    while (sent < due) {
      if (sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        break;
      }
      sent++;
    }
    if (rate > 0) std::this_thread::sleep_for(1ms);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sending = false;
  rx.join();
  close(fd);
  Load l;
  l.sentPerSec = double(sent) / secs;
  l.recvPerSec = double(received) / secs;
  l.loss = sent ? 1.0 - double(received) / double(sent) : 0;
  return l;
}

double threadCpuSeconds(pthread_t t) {
  clockid_t cid;
  if (pthread_getcpuclockid(t, &cid) != 0) return 0;
  timespec ts{};
  clock_gettime(cid, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Datagrams the system dropped for a full socket receive buffer, machine-wide.
long rcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string head, values;
  while (std::getline(in, head)) {
    if (!head.starts_with("Udp:") || !std::getline(in, values)) continue;
    std::istringstream hs(head), vs(values);
    std::string name, value;
    while (hs >> name && vs >> value) {
      if (name == "RcvbufErrors") return std::stol(value);
    }
  }
  return 0;
}

// Per-socket drop counts of the machine's IPv4 UDP sockets on loopback, by
// local port, to see where a lost datagram died.
std::vector<std::pair<int, long>> socketDrops() {
  std::vector<std::pair<int, long>> out;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, ptr, drops;
    ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >>
        ptr >> drops;
    if (drops.empty() || drops == "0") continue;
    int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    out.emplace_back(port, std::stol(drops));
  }
  return out;
}

long statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string frontExe = TARN_FRONT_EXE;
  int count = 5000;
  double rate = 20000;
  int seconds = 2;
  bool verbose = false;
  std::string record;  // the front's event record, for finding where datagrams die
  std::vector<size_t> sizes = {100, 996, 1000};
  bool flood = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--front") frontExe = argv[i + 1];
    else if (a == "--count") count = std::stoi(argv[i + 1]);
    else if (a == "--rate") rate = std::stod(argv[i + 1]);
    else if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    else if (a == "--verbose") verbose = std::string(argv[i + 1]) == "1";
    else if (a == "--record") record = argv[i + 1];
    else if (a == "--sizes") sizes = {size_t(std::stoul(argv[i + 1]))};
    else if (a == "--flood") flood = std::string(argv[i + 1]) == "1";
  }
  // The bench's own chatter stays out of the figures.
  tarn::setLogOutput(stderr);

  const long rssBase = statusKB("VmRSS");
  FrontProcess front(frontExe, record);
  if (front.listen.empty()) {
    std::fprintf(stderr, "relay_bench: tarn-front did not start (%s)\n", frontExe.c_str());
    return 1;
  }
  DirectEcho direct;

  tarn::tunnel::Config cfg;
  cfg.Front = front.listen;
  cfg.Pin = front.pin;
  cfg.AutoConnect = true;
  cfg.LocalPorts.assign(size_t(tarn::proto::NumFlows()), 0);
  cfg.TCPFlow = [](uint8_t) { return false; };
  auto made = tarn::tunnel::Tunnel::New(cfg);
  if (!made) {
    std::fprintf(stderr, "relay_bench: %s\n", made.error().text.c_str());
    return 1;
  }
  auto& t = **made;
  std::jthread run([&](std::stop_token s) { t.Run(s); });
  if (auto w = t.WaitConnected({}, 20s); !w) {
    std::fprintf(stderr, "relay_bench: no leg: %s\n", w.error().text.c_str());
    return 1;
  }
  const int tunnelPort = t.BoundPort(0);
  const pthread_t loop = run.native_handle();

  std::printf("%-5s %-7s %-9s %10s %10s %8s %9s %10s %10s %12s\n", "size", "path", "load",
              "sent/s", "echoed/s", "loss%", "rcvbuf", "rtt p50us", "rtt p99us", "cpu us/dgram");
  auto row = [](size_t size, const char* path, const char* load, const Load& l, long drops,
                const Latency* lat, double cpuPerDgram) {
    char p50[32] = "", p99[32] = "", cpu[32] = "-";
    if (lat) {
      std::snprintf(p50, sizeof p50, "%.1f", lat->p50us);
      std::snprintf(p99, sizeof p99, "%.1f", lat->p99us);
    }
    if (cpuPerDgram >= 0) std::snprintf(cpu, sizeof cpu, "%.2f", cpuPerDgram);
    std::printf("%-5zu %-7s %-9s %10.0f %10.0f %8.3f %9ld %10s %10s %12s\n", size, path, load,
                l.sentPerSec, l.recvPerSec, l.loss * 100, drops, p50, p99, cpu);
  };
  const auto len = std::chrono::seconds(seconds);
  // 996 bytes is the largest game datagram that fits the starting datagram
  // budget of 1000; 1000 bytes travel as bulk frames on the control stream.
  for (size_t size : sizes) {
    Latency dl = pingPong(direct.port(), size, count);
    long e0 = rcvbufErrors();
    Load dload = stream(direct.port(), size, rate, len);
    long e1 = rcvbufErrors();
    Load dmax = flood ? stream(direct.port(), size, 0, len) : Load{};
    long e2 = rcvbufErrors();

    double c0 = threadCpuSeconds(loop);
    Latency tl = pingPong(tunnelPort, size, count);
    double c1 = threadCpuSeconds(loop);
    long e3 = rcvbufErrors();
    Load tload = stream(tunnelPort, size, rate, len);
    double c2 = threadCpuSeconds(loop);
    if (verbose) {
      for (auto [port, drops] : socketDrops()) {
        std::printf("  drops so far at port %d%s: %ld\n", port,
                    port == tunnelPort ? " (tunnel flow 0)" : "", drops);
      }
    }
    long e4 = rcvbufErrors();
    Load tmax = flood ? stream(tunnelPort, size, 0, len) : Load{};
    long e5 = rcvbufErrors();

    // A round trip passes the tunnel twice: out to the front and back.
    const double pingCpu = (c1 - c0) * 1e6 / (2.0 * (count + 200));
    const double echoed = tload.recvPerSec * double(seconds);
    const double loadCpu = echoed > 0 ? (c2 - c1) * 1e6 / (2.0 * echoed) : 0;
    row(size, "direct", "ping-pong", Load{}, 0, &dl, -1);
    row(size, "tunnel", "ping-pong", Load{}, 0, &tl, pingCpu);
    row(size, "direct", "paced", dload, e1 - e0, nullptr, -1);
    row(size, "tunnel", "paced", tload, e4 - e3, nullptr, loadCpu);
    row(size, "direct", "flood", dmax, e2 - e1, nullptr, -1);
    row(size, "tunnel", "flood", tmax, e5 - e4, nullptr, -1);
    std::printf("%-5zu added round trip: p50 %.1f us, p99 %.1f us\n", size, tl.p50us - dl.p50us,
                tl.p99us - dl.p99us);
  }
  std::printf("resident memory: %ld kB now, %ld kB peak, %ld kB before the tunnel\n",
              statusKB("VmRSS"), statusKB("VmHWM"), rssBase);
  run.request_stop();
  run.join();
  t.Close();
  return 0;
}
