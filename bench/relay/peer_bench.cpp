// peer_bench: the launcher's relay client against a minimal relay client on
// another QUIC implementation (quic-go), each through two fronts: the
// development front (tarn-front) and a front on quic-go. One run, one table
// (not a test).
//
// Both clients run as processes of their own and are driven the same way:
// game datagrams to their local flow socket, echoed by the bench's plain UDP
// echo (behind the quic-go front) or by the development front itself. The
// figures: the round trip the client and front add to the same run's direct
// echo (p50/p99), saturation with datagrams outstanding, the client's CPU
// time (utime + stime) per round trip, and its resident memory while
// relaying.
//
//   peer_bench [options]
//   --peer-front PATH   the quic-go front (default: the one bench/peer builds)
//   --peer-client PATH  the quic-go client (default: the one bench/peer builds)
//   --front PATH        the development front (default: the one built with it)
//   --count N           round trips per ping-pong (10000)
//   --seconds S         length of each saturation load (3)
//   --size N            game datagram size in bytes (200)
//   --window N          datagrams outstanding in the saturation load (16)
//   --force 1           measure even on a debug or sanitizer build
//
// Exits 0 when every client relayed through every front, 1 when one did
// not, 2 on a bad command line or a refused build, 77 when a program to
// compare with is missing.
#include "base/common.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/log.h"
#include "client_process.h"
#include "launcher_client.h"
#include "proc_stats.h"
#include "support/build_paths.h"
#include "support/front_process.h"
#include "udp_echo.h"
#include "udp_load.h"

namespace {

using namespace std::chrono_literals;
using namespace tarn::bench;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TARN_BENCH_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__OPTIMIZE__) && defined(NDEBUG)
constexpr bool kOptimised = true;
#else
constexpr bool kOptimised = false;
#endif

// The exit code when a program to compare with is not built.
constexpr int kMissingProgram = 77;

struct Options {
  std::string peerFront = tarn::build::peerFrontExe();
  std::string peerClient = tarn::build::peerClientExe();
  std::string front = tarn::build::frontExe();
  int count = 10000;
  int seconds = 3;
  size_t size = 200;
  int window = 16;
  bool force = false;
};

template <class T>
std::optional<std::string> number(std::string_view name, std::string_view v, T least, T& field) {
  T n{};
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < least) {
    return "bad value for " + std::string(name) + ": \"" + std::string(v) + "\"";
  }
  field = n;
  return std::nullopt;
}

std::optional<std::string> parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return std::string(a) + " needs a value";
    const std::string_view v = argv[i + 1];
    std::optional<std::string> err;
    if (a == "--peer-front") {
      o.peerFront = v;
    } else if (a == "--peer-client") {
      o.peerClient = v;
    } else if (a == "--front") {
      o.front = v;
    } else if (a == "--count") {
      err = number(a, v, 1, o.count);
    } else if (a == "--seconds") {
      err = number(a, v, 1, o.seconds);
    } else if (a == "--size") {
      err = number(a, v, size_t(1), o.size);
    } else if (a == "--window") {
      err = number(a, v, 1, o.window);
    } else if (a == "--force") {
      if (v != "0" && v != "1") return "bad value for --force: \"" + std::string(v) + "\" (0 or 1)";
      o.force = v == "1";
    } else {
      return "unknown option " + std::string(a);
    }
    if (err) return err;
  }
  return std::nullopt;
}

struct Figures {
  std::string error;  // empty: measured
  Latency rtt;
  Load sat;
  double cpuUsPerRt = 0;
  long rssKiB = 0;
};

Figures measure(const std::vector<std::string>& argv, const Options& o) {
  Figures f;
  ClientProcess c(argv);
  if (!c.ok()) {
    f.error = c.error;
    return f;
  }
  const double c0 = processCpuSeconds(c.pid());
  f.rtt = pingPong(c.port, o.size, o.count);
  const double c1 = processCpuSeconds(c.pid());
  if (f.rtt.p50us <= 0) {
    f.error = "no echo came back";
    return f;
  }
  // pingPong sends 200 warm-up round trips before the counted ones.
  f.cpuUsPerRt = (c1 - c0) * 1e6 / double(o.count + 200);
  std::atomic<bool> loaded{true};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (loaded) {
      peak = std::max(peak.load(), usageOf(c.pid()).rssKiB);
      std::this_thread::sleep_for(50ms);
    }
  });
  f.sat = window(c.port, o.size, o.window, std::chrono::seconds(o.seconds));
  loaded = false;
  sampler.join();
  f.rssKiB = peak;
  return f;
}

std::string ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "-";
  char s[32];
  std::snprintf(s, sizeof s, "%.2f", a / b);
  return s;
}

struct Direct {
  Latency rtt;
  Load sat;
};

// The four rows of one front; ratios are launcher / peer.
void rows(const char* frontName, const Figures& l, const Figures& p, const Direct& d, const Options& o) {
  auto cell = [](const Figures& f, auto&& text) -> std::string {
    return f.error.empty() ? text(f) : "failed: " + f.error;
  };
  auto rtt = [&](const Figures& f) {
    char s[160];
    std::snprintf(s, sizeof s, "%.1f / %.1f us (round trip %s / %s x direct)", f.rtt.p50us - d.rtt.p50us,
                  f.rtt.p99us - d.rtt.p99us, ratio(f.rtt.p50us, d.rtt.p50us).c_str(),
                  ratio(f.rtt.p99us, d.rtt.p99us).c_str());
    return std::string(s);
  };
  auto sat = [&](const Figures& f) {
    char s[160];
    std::snprintf(s, sizeof s, "%.0f dgram/s, loss %.2f%% (%s x direct)", f.sat.recvPerSec, f.sat.loss * 100,
                  ratio(f.sat.recvPerSec, d.sat.recvPerSec).c_str());
    return std::string(s);
  };
  auto cpu = [](const Figures& f) {
    char s[64];
    std::snprintf(s, sizeof s, "%.1f us", f.cpuUsPerRt);
    return std::string(s);
  };
  auto rss = [](const Figures& f) { return std::to_string(f.rssKiB) + " kB"; };
  const bool both = l.error.empty() && p.error.empty();
  auto r = [&](double a, double b) { return both ? ratio(a, b) : std::string("-"); };
  std::printf("| added round trip p50/p99, %s | %s | %s | %s / %s |\n", frontName, cell(l, rtt).c_str(),
              cell(p, rtt).c_str(), r(l.rtt.p50us - d.rtt.p50us, p.rtt.p50us - d.rtt.p50us).c_str(),
              r(l.rtt.p99us - d.rtt.p99us, p.rtt.p99us - d.rtt.p99us).c_str());
  std::printf("| saturation (%d outstanding), %s | %s | %s | %s |\n", o.window, frontName,
              cell(l, sat).c_str(), cell(p, sat).c_str(), r(l.sat.recvPerSec, p.sat.recvPerSec).c_str());
  std::printf("| client CPU per round trip, %s | %s | %s | %s |\n", frontName, cell(l, cpu).c_str(),
              cell(p, cpu).c_str(), r(l.cpuUsPerRt, p.cpuUsPerRt).c_str());
  std::printf("| resident memory while relaying, %s | %s | %s | %s |\n", frontName, cell(l, rss).c_str(),
              cell(p, rss).c_str(), r(double(l.rssKiB), double(p.rssKiB)).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runLauncherClientIfAsked(argc, argv)) return *code;
  Options o;
  if (auto err = parse(argc, argv, o)) {
    std::fprintf(stderr, "peer_bench: %s\n", err->c_str());
    return 2;
  }
  // The clients' and fronts' chatter stays out of the table.
  tarn::setLogOutput(stderr);
  std::printf("peer_bench: build type %s%s%s\n", TARN_BENCH_BUILD_TYPE, kSanitized ? ", sanitizers on" : "",
              kOptimised ? "" : ", not optimised or with assertions on");
  if (kSanitized || !kOptimised) {
    const char* what = kSanitized ? "a sanitizer build" : "a debug build";
    if (!o.force) {
      std::printf(
          "peer_bench: REFUSED - this is %s, whose figures say nothing about the relay. Build "
          "with -DCMAKE_BUILD_TYPE=Release (bash scripts/bench-peer does), or pass --force 1.\n",
          what);
      return 2;
    }
    std::printf("\n*** WARNING: %s - THESE FIGURES ARE NOT COMPARABLE ***\n\n", what);
  }
  for (const auto& exe : {o.peerFront, o.peerClient, o.front}) {
    if (access(exe.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "peer_bench: %s is missing; bash scripts/bench-peer builds it\n", exe.c_str());
      // Told apart from a failure: without Go the interop check is skipped.
      return kMissingProgram;
    }
  }

  UdpEcho echo;
  const Direct d{pingPong(echo.port(), o.size, o.count),
                 window(echo.port(), o.size, o.window, std::chrono::seconds(o.seconds))};
  std::printf("%zu-byte datagrams, %d round trips, %d s of saturation with %d outstanding\n", o.size, o.count,
              o.seconds, o.window);
  std::printf("direct echo: round trip p50 %.1f us, p99 %.1f us; saturation %.0f dgram/s, loss %.2f%%\n",
              d.rtt.p50us, d.rtt.p99us, d.sat.recvPerSec, d.sat.loss * 100);
  std::printf(
      "ratio: launcher / quic-go client (added round trip, CPU, memory: lower is better; "
      "saturation: higher is better)\n\n");
  std::printf("| | launcher | quic-go client | ratio |\n|---|---|---|---|\n");
  std::fflush(stdout);

  struct Front {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
  };
  // The quic-go front hands game datagrams to the bench's echo, as a front
  // hands them to a game server; the development front answers them itself.
  const std::vector<Front> fronts = {
      {"quic-go front",
       o.peerFront,
       {"--knock-port", "-1", "--game", "127.0.0.1:" + std::to_string(echo.port())}},
      {"development front", o.front, {"--knock-port", "-1"}},
  };
  int failed = 0;
  for (const auto& fr : fronts) {
    tarn::testing_support::FrontProcess front(fr.exe, fr.args);
    if (!front.ok()) {
      std::printf("| %s | failed: %s | | |\n", fr.name, front.error.c_str());
      ++failed;
      continue;
    }
    const Figures l = measure(launcherClientArgs(front.listen, front.pin), o);
    const Figures p = measure({o.peerClient, "--front", front.listen, "--pin", front.pin}, o);
    if (!l.error.empty() || !p.error.empty()) ++failed;
    rows(fr.name, l, p, d, o);
  }
  return failed ? 1 : 0;
}
