// soak_bench: what the launcher's long-running parts hold after churn and
// minutes of traffic, and whether it stays flat (not a test).
//
// The process under test is a child that runs what the launcher runs during
// a session: the tunnel (its reconnect loop and local flow sockets) and the
// control panel with its status poller, wired to the tunnel. Against it:
//
//   1. legs: the tunnel dials a development front that closes every
//      connection shortly after its handshake, and its own reconnect loop
//      brings the next leg up after its pause, until --legs legs were dropped;
//   2. event streams: the tunnel moves to a second front that keeps its leg,
//      and --streams event streams ("/events") are opened at once, read to
//      their first event and closed, --rounds times;
//   3. traffic: paced game datagrams (--rate per second of --size bytes) to
//      the tunnel's first game port for --minutes minutes, echoed by the
//      front as the game server would.
//
// The child's open descriptors, threads and resident memory are sampled
// every minute and after each phase, printed as a table, and judged flat or
// not against the first sample after warm-up.
//
//   soak_bench [--minutes M] [--legs N] [--streams N] [--rounds N]
//              [--rate R] [--size B] [--front PATH]
//
//   --minutes M   minutes of traffic (10)
//   --legs N      legs brought up and dropped (1000; each costs the tunnel's
//                 one-second pause after a dropped leg)
//   --streams N   event streams open at once (50)
//   --rounds N    times they are opened and closed (20)
//   --rate R      game datagrams per second (60)
//   --size B      bytes per datagram (200)
//   --front PATH  the tarn-front to run (default: the one built with it)
#include "base/common.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "loopback.h"
#include "panel_host.h"
#include "proc_stats.h"
#include "proto/table.h"
#include "support/build_paths.h"
#include "support/front_process.h"
#include "tunnel/source.h"
#include "tunnel/tunnel.h"
#include "udp_load.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarn::bench::ProcessUsage;
using tarn::testing_support::FrontProcess;

struct Options {
  int minutes = 10;
  int legs = 1000;
  int streams = 50;
  int rounds = 20;
  double rate = 60;
  size_t size = 200;
  std::string front = tarn::build::frontExe();
};

// Legs dropped before the baseline sample: the first ones fill caches and
// allocator pools that later legs reuse.
constexpr int kWarmupLegs = 10;
// The margins of "flat" (see the verdict's own text).
constexpr long kCountMargin = 2;
constexpr double kRssShare = 0.10;
constexpr long kRssFloorKiB = 4096;
// The front that drops legs closes each this long after its handshake.
constexpr int kDropAfterMs = 20;

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "soak_bench: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    std::string_view v = argv[i + 1];
    auto whole = [&](auto& field, auto least) {
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), field);
      return ec == std::errc() && end == v.data() + v.size() && field >= least;
    };
    bool ok = true;
    if (a == "--minutes")
      ok = whole(o.minutes, 1);
    else if (a == "--legs")
      ok = whole(o.legs, kWarmupLegs);
    else if (a == "--streams")
      ok = whole(o.streams, 1);
    else if (a == "--rounds")
      ok = whole(o.rounds, 1);
    else if (a == "--rate")
      ok = whole(o.rate, 1.0);
    else if (a == "--size")
      ok = whole(o.size, size_t(1));
    else if (a == "--front")
      o.front = v;
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "soak_bench: bad option %s %s\n", argv[i], argv[i + 1]);
      return std::nullopt;
    }
  }
  return o;
}

// ---- The process under test -------------------------------------------------

struct FrontPair {
  std::string dropAddr, dropPin, keepAddr, keepPin;
};

// The front that drops legs until told to move to the one that keeps them.
class SwitchingSource final : public tarn::tunnel::FrontSource, public tarn::tunnel::PinSource {
 public:
  explicit SwitchingSource(FrontPair f) : f_(std::move(f)) {}
  void moveToKeeper() { keep_ = true; }
  std::pair<std::string, std::string> CurrentWithPin() override {
    if (keep_) return {f_.keepAddr, f_.keepPin};
    return {f_.dropAddr, f_.dropPin};
  }
  std::string Current() override { return CurrentWithPin().first; }
  void Rotate() override {}

 private:
  const FrontPair f_;
  std::atomic<bool> keep_{false};
};

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The child: reads the fronts from in, runs the tunnel and the panel, writes
// the panel's port and the first game port to out, then moves to the keeping
// front when a byte arrives on in. Ends when killed.
[[noreturn]] void runUnderTest(int in, int out) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Every dropped leg logs its reason: 1,000 lines that say nothing here.
  tarn::setLogOutput(std::fopen("/dev/null", "w"));
  FrontPair f;
  f.dropAddr = readLine(in);
  f.dropPin = readLine(in);
  f.keepAddr = readLine(in);
  f.keepPin = readLine(in);
  auto source = std::make_shared<SwitchingSource>(f);

  tarn::tunnel::Config cfg;
  cfg.Fronts = source;
  cfg.AutoConnect = true;
  cfg.LocalPorts.assign(size_t(tarn::proto::NumFlows()), 0);  // free ports, not the games' own
  auto made = tarn::tunnel::Tunnel::New(cfg);
  if (!made) _exit(1);
  tarn::tunnel::Tunnel* t = made->release();  // lives until the process ends
  std::jthread run([t](std::stop_token s) { t->Run(s); });
  std::thread([in, source] {
    char c;
    if (::read(in, &c, 1) == 1) source->moveToKeeper();
  }).detach();

  tarn::ui::Meta meta;
  meta.release.Version = "1.2.17";
  meta.tunnel.Connected = [t] { return t->Connected(); };
  meta.tunnel.Players = [t] { return t->Players(); };
  meta.tunnel.Ping = [t] { return int64_t(t->PingMs()); };
  meta.tunnel.Connect = [t] { t->Connect(); };
  meta.tunnel.WaitConnected = [t](std::stop_token s, std::chrono::milliseconds limit) {
    return t->WaitConnected(s, limit);
  };
  const uint16_t game = uint16_t(t->BoundPort(0));
  tarn::bench::servePanel(std::move(meta), /*poll=*/true, [out, game](uint16_t panel) {
    const uint16_t ports[2] = {panel, game};
    if (::write(out, ports, sizeof ports) != sizeof ports) _exit(1);
    ::close(out);
  });
}

// ---- Samples ----------------------------------------------------------------

struct Sample {
  double minutes = 0;
  std::string phase;
  std::string note;
  ProcessUsage use;
};

class Samples {
 public:
  explicit Samples(pid_t pid) : pid_(pid), start_(Clock::now()) {
    std::printf("%7s  %-8s %5s %7s %10s  %s\n", "minute", "phase", "fds", "threads", "RSS KiB", "");
  }

  const Sample& take(const std::string& phase, const std::string& note) {
    Sample s{std::chrono::duration<double, std::ratio<60>>(Clock::now() - start_).count(), phase, note,
             tarn::bench::usageOf(pid_)};
    std::printf("%7.1f  %-8s %5ld %7ld %10ld  %s\n", s.minutes, s.phase.c_str(), s.use.fds, s.use.threads,
                s.use.rssKiB, s.note.c_str());
    all_.push_back(std::move(s));
    return all_.back();
  }

  // The next whole minute since the start has come.
  bool minuteDue() const { return Clock::now() - start_ >= std::chrono::minutes(minutesTaken_ + 1); }
  void minuteTaken() { ++minutesTaken_; }

  const std::vector<Sample>& all() const { return all_; }

 private:
  pid_t pid_;
  Clock::time_point start_;
  int minutesTaken_ = 0;
  std::vector<Sample> all_;
};

// Samples a minute mark when one is due; phases call it while they wait.
void tick(Samples& s, const std::string& phase, const std::string& note) {
  if (!s.minuteDue()) return;
  s.minuteTaken();
  s.take(phase, note);
}

// ---- The phases -------------------------------------------------------------

// Waits for the dropping front to record count more closes; false when it
// stalls (no close for a minute).
bool legs(FrontProcess& front, int count, Samples& s, const std::string& phase) {
  size_t done = front.events("close").size(), target = done + size_t(count);
  auto lastProgress = Clock::now();
  while (done < target) {
    std::this_thread::sleep_for(500ms);
    size_t now = front.events("close").size();
    if (now != done) lastProgress = Clock::now();
    done = now;
    if (Clock::now() - lastProgress > 60s) return false;
    tick(s, phase, std::to_string(done) + " legs dropped");
  }
  return true;
}

// One round: n event streams opened at once, each read to its first event,
// then all closed. Gives how many delivered one.
int streamRound(uint16_t port, int n) {
  const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  struct Open {
    int fd;
    std::string got;
    bool seen = false;
  };
  std::vector<Open> open;
  for (int i = 0; i < n; ++i) {
    int fd = tarn::bench::tcpConnect(port);
    if (fd < 0) continue;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
      ::close(fd);
      continue;
    }
    open.push_back({fd, {}});
  }
  const auto until = Clock::now() + 20s;
  int seen = 0;
  while (seen < int(open.size()) && Clock::now() < until) {
    std::vector<pollfd> p;
    for (auto& o : open) p.push_back({o.fd, short(o.seen ? 0 : POLLIN), 0});
    if (::poll(p.data(), p.size(), 200) <= 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t k = ::recv(open[i].fd, buf, sizeof buf, 0);
      if (k <= 0) {
        open[i].seen = true;  // ended without an event: not counted
        continue;
      }
      open[i].got.append(buf, size_t(k));
      if (open[i].got.find("\ndata: ") != std::string::npos) {
        open[i].seen = true;
        ++seen;
      }
    }
  }
  for (auto& o : open) ::close(o.fd);
  return seen;
}

void verdict(const std::vector<Sample>& all, size_t baseline) {
  const Sample& first = all[baseline];
  const Sample& last = all.back();
  auto flatCount = [](long a, long b) { return b - a <= kCountMargin && a - b <= kCountMargin; };
  const long rssMargin = std::max(long(double(first.use.rssKiB) * kRssShare), kRssFloorKiB);
  auto maxOf = [&](auto field) {
    long m = 0;
    for (size_t i = baseline; i < all.size(); ++i) m = std::max(m, field(all[i].use));
    return m;
  };
  std::printf(
      "\nflat: the last sample within %ld of the first after warm-up (the first %d legs) for\n"
      "descriptors and threads, and resident memory no more than %.0f%% (at least %ld KiB) above it.\n",
      kCountMargin, kWarmupLegs, kRssShare * 100, kRssFloorKiB);
  std::printf("%-12s %8s %8s %8s  %s\n", "", "first", "last", "highest", "verdict");
  auto row = [](const char* name, long a, long b, long hi, bool flat) {
    std::printf("%-12s %8ld %8ld %8ld  %s\n", name, a, b, hi, flat ? "flat" : "GROWS");
  };
  row("descriptors", first.use.fds, last.use.fds, maxOf([](const ProcessUsage& u) { return u.fds; }),
      flatCount(first.use.fds, last.use.fds));
  row("threads", first.use.threads, last.use.threads, maxOf([](const ProcessUsage& u) { return u.threads; }),
      flatCount(first.use.threads, last.use.threads));
  row("RSS KiB", first.use.rssKiB, last.use.rssKiB, maxOf([](const ProcessUsage& u) { return u.rssKiB; }),
      last.use.rssKiB <= first.use.rssKiB + rssMargin);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseOptions(argc, argv);
  if (!parsed) return 2;
  const Options& o = *parsed;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The child first, while this process has no other thread.
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    runUnderTest(toChild[0], fromChild[1]);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  auto stopChild = [child] {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };

  tarn::setLogOutput(stderr);
  FrontProcess dropper(o.front, {"--knock-port", "-1", "--close-after-ms", std::to_string(kDropAfterMs)});
  FrontProcess keeper(o.front, {"--knock-port", "-1"});
  if (!dropper.ok() || !keeper.ok()) {
    std::fprintf(stderr, "soak_bench: no front: %s%s (%s)\n", dropper.error.c_str(), keeper.error.c_str(),
                 o.front.c_str());
    stopChild();
    return 1;
  }
  const std::string fronts =
      dropper.listen + "\n" + dropper.pin + "\n" + keeper.listen + "\n" + keeper.pin + "\n";
  uint16_t ports[2] = {0, 0};
  if (::write(toChild[1], fronts.data(), fronts.size()) != ssize_t(fronts.size()) ||
      ::read(fromChild[0], ports, sizeof ports) != sizeof ports) {
    std::fprintf(stderr, "soak_bench: the process under test did not start\n");
    stopChild();
    return 1;
  }
  const uint16_t panelPort = ports[0], gamePort = ports[1];
  std::printf("soak: %d legs, %d rounds of %d event streams, %d minutes of %.0f datagrams/s of %zu bytes\n",
              o.legs, o.rounds, o.streams, o.minutes, o.rate, o.size);
  std::printf("process under test: pid %d (tunnel and control panel), panel port %u, game port %u\n\n",
              int(child), panelPort, gamePort);

  Samples s(child);
  s.take("start", "tunnel dialling the front that drops legs");
  if (!legs(dropper, kWarmupLegs, s, "warm-up")) {
    std::fprintf(stderr, "soak_bench: legs stopped coming up\n");
    stopChild();
    return 1;
  }
  const size_t baseline = s.all().size();
  s.take("legs", "after warm-up: " + std::to_string(kWarmupLegs) + " legs dropped");
  if (!legs(dropper, o.legs - kWarmupLegs, s, "legs")) {
    std::fprintf(stderr, "soak_bench: legs stopped coming up\n");
    stopChild();
    return 1;
  }
  const size_t dropped = dropper.events("close").size();
  s.take("legs", std::to_string(dropped) + " legs dropped");

  // To the front that keeps its legs; the tunnel gets there after its pause.
  if (::write(toChild[1], "k", 1) != 1) return 1;
  const auto moveBy = Clock::now() + 30s;
  while (keeper.events("auth").empty() && Clock::now() < moveBy) std::this_thread::sleep_for(100ms);
  if (keeper.events("auth").empty()) {
    std::fprintf(stderr, "soak_bench: the tunnel did not move to the keeping front\n");
    stopChild();
    return 1;
  }

  int delivered = 0;
  for (int r = 0; r < o.rounds; ++r) {
    delivered += streamRound(panelPort, o.streams);
    tick(s, "streams", "round " + std::to_string(r + 1));
  }
  std::this_thread::sleep_for(2s);  // the panel notices closed streams at its next event
  s.take("streams", std::to_string(delivered) + " of " + std::to_string(o.rounds * o.streams) +
                        " streams delivered an event");

  for (int m = 1; m <= o.minutes; ++m) {
    auto l = tarn::bench::stream(gamePort, o.size, o.rate, 60s);
    char note[96];
    std::snprintf(note, sizeof note, "minute %d: %.1f sent/s, %.1f echoed/s, %.2f%% lost", m, l.sentPerSec,
                  l.recvPerSec, l.loss * 100);
    s.take("traffic", note);
  }

  verdict(s.all(), baseline);
  stopChild();
  return 0;
}
