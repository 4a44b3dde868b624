// netpath_bench: relay clients on a player's network, emulated (not a test).
// The launcher's relay client and the quic-go peer client (which dials a new
// leg whenever its leg ends) each reach the development front and the quic-go
// front through a path emulator (tests/support/path_emulator.h) carrying 50
// game datagrams a second, and each scenario's event happens on that path:
//
//   loss      40 ms round trip, +-5 ms jitter and 5 % loss each way, for 5
//             minutes (--quick: 30 s)
//   rebind    the path's NAT gives the client a new source port (40 ms round
//             trip); answers to the old one are lost
//   outage3   all traffic dropped both ways for 3 s
//   outage20  the same for 20 s
//   mtu       UDP payloads above 1252 bytes dropped from the start, game
//             datagrams of every size the launcher relays taken in turn,
//             for 60 s (--quick: 15 s)
//   mtu-drop  the same, but the path's MTU falls to 1252 while the leg runs
//
// One row per scenario, front and client: round-trip loss of the game
// datagrams against the path's own, the path's own round trip (a plain echo
// through the same emulated path, measured in the same run) and what the
// client and front add to it (p50/p99), the seconds from the event (the rebinding, the path's return,
// the MTU's fall) to the first answer to a datagram sent after it, and the
// legs the front saw. After an event each run watches for an answer for up to
// 40 s (longer than the idle timeout) and then 3 s more.
//
//   netpath_bench [options]
//   --quick             the loss scenario for 30 s, the mtu one for 15 s
//   --only NAME         one scenario (repeatable)
//   --seed N            the path's decisions (1; the same for every run)
//   --front PATH        the development front (default: the one built with it)
//   --peer-front PATH   the quic-go front (default: the one bench/peer builds)
//   --peer-client PATH  the quic-go client (default: the one bench/peer builds)
//
// Exits 0 when every client came up through every front, 1 when one did
// not, 2 on a bad command line, 77 when a program to compare with is missing.
#include "base/common.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "client_process.h"
#include "launcher_client.h"
#include "probe_load.h"
#include "support/build_paths.h"
#include "support/front_process.h"
#include "support/path_emulator.h"
#include "udp_echo.h"

namespace {

using namespace std::chrono_literals;
using namespace tarn::bench;
using tarn::testing_support::FrontPath;
using tarn::testing_support::FrontProcess;
using tarn::testing_support::PathDirection;
using tarn::testing_support::PathEmulator;
using tarn::testing_support::PathSettings;

constexpr int kMissingProgram = 77;
constexpr double kRate = 50;  // game datagrams a second
// Before the event: the leg settles, the path's round trip shows.
constexpr auto kBeforeEvent = 3s;
// After the event: longer than the idle timeout, so a leg that only ends
// there is still seen to come back.
constexpr auto kWatch = 40s;
constexpr auto kAfterAnswer = 3s;
constexpr auto kLinger = 2s;
constexpr std::size_t kPathMTU = 1252;

// Sizes a game may send, taken in turn: the smallest, a common one, the
// largest datagram frame, the smallest bulk frame, around the path MTU, and
// large ones up to the most an IPv4 datagram carries.
const std::vector<std::size_t> kEverySize = {8, 200, 996, 997, 1252, 1400, 4000, 16000, 65507};

enum class Event { none, rebind, outage, mtuDrop };

struct Scenario {
  std::string name;
  std::string what;
  PathSettings path;
  Event event = Event::none;
  std::chrono::milliseconds outage{0};
  std::vector<std::size_t> sizes = {200};
  std::chrono::seconds length{0};  // without an event: how long traffic runs
};

const PathDirection kHalfRTT{.delay = 20ms};

std::vector<Scenario> scenarios(bool quick) {
  const PathDirection lossy{.delay = 20ms, .jitter = 5ms, .loss = 0.05};
  return {
      {"loss",
       "40 ms RTT +-5 ms, 5 % loss each way",
       {lossy, lossy},
       Event::none,
       0ms,
       {200},
       quick ? 30s : 300s},
      {"rebind", "NAT rebinding", {kHalfRTT, kHalfRTT}, Event::rebind},
      {"outage3", "outage 3 s", {kHalfRTT, kHalfRTT}, Event::outage, 3s},
      {"outage20", "outage 20 s", {kHalfRTT, kHalfRTT}, Event::outage, 20s},
      {"mtu",
       "path MTU 1252",
       {kHalfRTT, kHalfRTT, kPathMTU},
       Event::none,
       0ms,
       kEverySize,
       quick ? 15s : 60s},
      {"mtu-drop", "path MTU falls to 1252", {kHalfRTT, kHalfRTT}, Event::mtuDrop, 0ms, kEverySize},
  };
}

struct Options {
  bool quick = false;
  std::vector<std::string> only;
  uint64_t seed = 1;
  std::string front = tarn::build::frontExe();
  std::string peerFront = tarn::build::peerFrontExe();
  std::string peerClient = tarn::build::peerClientExe();
};

std::optional<std::string> parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      o.quick = true;
      continue;
    }
    if (i + 1 >= argc) return std::string(a) + " needs a value";
    const std::string_view v = argv[++i];
    if (a == "--only") {
      o.only.emplace_back(v);
    } else if (a == "--seed") {
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.seed);
      if (ec != std::errc() || end != v.data() + v.size())
        return "bad value for --seed: \"" + std::string(v) + "\"";
    } else if (a == "--front") {
      o.front = v;
    } else if (a == "--peer-front") {
      o.peerFront = v;
    } else if (a == "--peer-client") {
      o.peerClient = v;
    } else {
      return "unknown option " + std::string(a);
    }
  }
  const auto all = scenarios(false);
  for (const auto& name : o.only) {
    if (std::none_of(all.begin(), all.end(), [&](const Scenario& s) { return s.name == name; })) {
      return "unknown scenario \"" + name + "\"";
    }
  }
  return std::nullopt;
}

// What one client through one front did in one scenario.
struct Run {
  std::string error;  // empty: measured
  std::vector<Probe> probes;
  std::optional<Clock::time_point> event;  // when the event happened (the path's return after an outage)
  Clock::time_point outageFrom, outageTo;
  std::size_t legs = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits for an answer to a datagram sent after the event, up to kWatch,
// then a little longer so the figures include the traffic after it.
void watchAfter(const ProbeLoad& load, Clock::time_point event) {
  const auto end = event + kWatch;
  while (Clock::now() < end && !load.firstAnswerSentFrom(event)) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(kAfterAnswer);
}

Run runOne(const Scenario& sc, const FrontProcess& front,
           const std::function<std::vector<std::string>(const FrontPath&)>& clientArgs, uint64_t seed) {
  Run run;
  auto path = FrontPath::start(front.listenPort(), front.knockPort(), seed);
  if (!path) {
    run.error = path.error();
    return run;
  }
  (*path)->set(sc.path);
  const std::size_t legsBefore = front.events("connection").size();
  ClientProcess client(clientArgs(**path));
  if (!client.ok()) {
    run.error = client.error;
    return run;
  }
  ProbeLoad load(client.port, sc.sizes, kRate);
  if (sc.event == Event::none) {
    std::this_thread::sleep_for(sc.length);
  } else {
    std::this_thread::sleep_for(kBeforeEvent);
    switch (sc.event) {
      case Event::rebind:
        (*path)->rebind();
        run.event = Clock::now();
        break;
      case Event::outage:
        run.outageFrom = Clock::now();
        (*path)->blackout(true);
        std::this_thread::sleep_for(sc.outage);
        (*path)->blackout(false);
        run.outageTo = Clock::now();
        run.event = run.outageTo;
        break;
      case Event::mtuDrop: {
        PathSettings s = sc.path;
        s.maxPayload = kPathMTU;
        (*path)->set(s);
        run.event = Clock::now();
        break;
      }
      case Event::none: break;
    }
    watchAfter(load, *run.event);
  }
  run.probes = load.finish(kLinger);
  run.legs = front.events("connection").size() - legsBefore;
  return run;
}

struct RoundTrip {
  double p50ms = 0, p99ms = 0;
};

RoundTrip percentiles(const std::vector<Probe>& probes) {
  std::vector<double> ms;
  for (const auto& p : probes) {
    if (p.answered) ms.push_back(seconds(*p.answered - p.sent) * 1000);
  }
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
  return {at(0.5), at(0.99)};
}

// The path's own round trip, measured in the same run: the same load to a
// plain UDP echo through an emulator with the scenario's settings.
RoundTrip pathRoundTrip(const Scenario& sc, uint64_t seed, std::chrono::seconds length) {
  UdpEcho echo;
  auto path = PathEmulator::start(loopback(echo.port()), seed);
  if (!path) return {};
  PathSettings s = sc.path;
  s.maxPayload = 0;  // the datagrams of this load are small
  (*path)->set(s);
  ProbeLoad load((*path)->port(), {200}, kRate);
  std::this_thread::sleep_for(length);
  return percentiles(load.finish(kLinger));
}

std::string text(const char* fmt, auto... args) {
  char s[256];
  std::snprintf(s, sizeof s, fmt, args...);
  return s;
}

// The loss the path alone causes: its random loss both ways, or the
// datagrams whose round trip met the outage.
double pathsOwnLoss(const Scenario& sc, const Run& run) {
  if (sc.event == Event::outage) {
    const auto rtt = sc.path.up.delay + sc.path.down.delay;
    std::size_t dark = 0;
    for (const auto& p : run.probes) dark += p.sent >= run.outageFrom - rtt && p.sent < run.outageTo;
    return run.probes.empty() ? 0 : double(dark) / double(run.probes.size());
  }
  return 1 - (1 - sc.path.up.loss) * (1 - sc.path.down.loss);
}

void row(const Scenario& sc, const RoundTrip& pathRTT, const char* frontName, const char* clientName,
         const Run& run) {
  if (!run.error.empty()) {
    std::printf("| %s | %s | %s | failed: %s | | | | | |\n", sc.what.c_str(), frontName, clientName,
                run.error.c_str());
    std::fflush(stdout);
    return;
  }
  std::size_t answered = 0;
  for (const auto& p : run.probes) answered += p.answered.has_value();
  const RoundTrip rtt = percentiles(run.probes);
  const double loss = run.probes.empty() ? 0 : 1 - double(answered) / double(run.probes.size());

  std::string recovery = "-";
  if (run.event) {
    std::optional<Clock::time_point> first;
    for (const auto& p : run.probes) {
      if (p.sent >= *run.event && p.answered && (!first || *p.answered < *first)) first = p.answered;
    }
    recovery = first ? text("%.2f s", seconds(*first - *run.event))
                     : text("none in %.0f s", seconds(std::chrono::duration_cast<Clock::duration>(kWatch)));
  }
  // Sizes the path took no answer of at all, after the event if there was one.
  std::string unanswered;
  if (sc.sizes.size() > 1) {
    for (std::size_t size : sc.sizes) {
      bool any = false;
      for (const auto& p : run.probes) {
        any = any || (p.size == std::max<std::size_t>(8, size) && p.answered &&
                      (!run.event || p.sent >= *run.event));
      }
      if (!any) unanswered += (unanswered.empty() ? "" : ", ") + std::to_string(size);
    }
    unanswered = unanswered.empty() ? "every size answered" : "never answered: " + unanswered + " bytes";
  }
  std::printf("| %s | %s | %s | %.2f %% (path %.2f %%) | %.1f / %.1f ms | %.1f / %.1f ms | %s | %zu | %s |\n",
              sc.what.c_str(), frontName, clientName, loss * 100, pathsOwnLoss(sc, run) * 100, pathRTT.p50ms,
              pathRTT.p99ms, rtt.p50ms - pathRTT.p50ms, rtt.p99ms - pathRTT.p99ms, recovery.c_str(), run.legs,
              unanswered.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runLauncherClientIfAsked(argc, argv)) return *code;
  Options o;
  if (auto err = parse(argc, argv, o)) {
    std::fprintf(stderr, "netpath_bench: %s\n", err->c_str());
    return 2;
  }
  // The clients' and fronts' chatter stays out of the table.
  tarn::setLogOutput(stderr);
  for (const auto& exe : {o.peerFront, o.peerClient, o.front}) {
    if (access(exe.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "netpath_bench: %s is missing; bash scripts/bench-netpath builds it\n",
                   exe.c_str());
      return kMissingProgram;
    }
  }
  std::printf("netpath_bench: %.0f game datagrams/s through an emulated path (seed %llu)%s\n", kRate,
              static_cast<unsigned long long>(o.seed), o.quick ? ", quick run" : "");
  std::printf(
      "path's round trip: a plain echo through the same path in this run; added: the client's round trip "
      "p50 / p99 less the path's; event -> first answer: to a datagram sent after the rebinding, the path's "
      "return or the MTU's fall; legs: connections the front saw\n\n");
  std::printf(
      "| scenario | front | client | round-trip loss | path's round trip p50 / p99 | added p50 / p99 | "
      "event -> first answer | legs | sizes |\n|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);

  struct Front {
    const char* name;
    std::string exe;
  };
  const std::vector<Front> fronts = {{"development", o.front}, {"quic-go", o.peerFront}};
  struct Client {
    const char* name;
    std::function<std::vector<std::string>(const FrontPath&, const FrontProcess&)> args;
  };
  const std::vector<Client> clients = {
      {"launcher", [](const FrontPath& p,
                      const FrontProcess& f) { return launcherClientArgs(p.front(), f.pin, p.knockPort()); }},
      {"quic-go client",
       [&](const FrontPath& p, const FrontProcess& f) {
         return std::vector<std::string>{o.peerClient, "--front", p.front(), "--pin", f.pin, "--redial"};
       }},
  };
  int failed = 0;
  for (const auto& sc : scenarios(o.quick)) {
    if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), sc.name) == o.only.end()) continue;
    const RoundTrip pathRTT = pathRoundTrip(sc, o.seed, o.quick ? 5s : 20s);
    for (const auto& fr : fronts) {
      for (const auto& cl : clients) {
        // A front of its own for each run: legs and state of one run never
        // meet the next.
        FrontProcess front(fr.exe, {});
        Run run;
        if (!front.ok()) {
          run.error = front.error;
        } else {
          run = runOne(
              sc, front, [&](const FrontPath& p) { return cl.args(p, front); }, o.seed);
        }
        if (!run.error.empty()) ++failed;
        row(sc, pathRTT, fr.name, cl.name, run);
      }
    }
  }
  return failed ? 1 : 0;
}
