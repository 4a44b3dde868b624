// startup_bench [runs] [relay-seconds]: starts the launcher runs times
// (default 10), each with a fresh data folder and the feeds on a development
// portal, and reports
//   ready     time from process start to the first 200 answer of "/status"
//   rss       resident memory once ready, and again a second later
// then starts it once more, signed in, and has a game send paced datagrams
// (60 a second of 200 bytes) through its first game port to a development
// front and back for relay-seconds (default 20), with the control panel's
// event stream open as the page keeps it, and reports
//   relaying  the whole launcher's resident memory (anonymous and from
//             files), its peak and its threads, as /proc has them then
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/dev_services.h"
#include "e2e/support.h"
#include "support/build_paths.h"
#include "udp_load.h"

using namespace tarn::e2e;
using clock_type = std::chrono::steady_clock;

namespace {

// A number line of the process's /proc status ("VmRSS", "Threads"), 0 when
// unknown.
long statusOf(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

long rssKiB(pid_t pid) { return statusOf(pid, "VmRSS"); }

// Local ports a launcher binds with -localbase.
constexpr int kFlows = 42;

// The launcher signed in and relaying a game's paced datagrams; false when
// it does not get that far.
bool relaying(const DevServices& dev, int seconds) {
  // A relay token for the development player, as the portal's sign-in
  // hands it out.
  Reply login = http("GET", dev.portalAddr, "/launcher/login?cb=http%3A%2F%2F127.0.0.1%3A9%2Fauth%2Ftoken");
  const std::string token = queryValue(login.headers["location"], "t");
  TempDir dir;
  EnvChanges env = dev.env();
  env.merge(EnvChanges{
      {"HOME", (dir.path / "home").string()},
      {"XDG_CONFIG_HOME", (dir.path / "cfg").string()},
      {"TARN_TOKEN", token},
  });
  const int base = freeBase(kFlows);
  Child l({tarn::build::launcherExe(), "-portable", "-ui", "127.0.0.1:0", "-localbase", std::to_string(base),
           "-no-browser"},
          env, false);
  const std::string panel = panelAddress(dir.path / "cfg" / "tarn-launcher" / "launcher.log");
  if (token.empty() || panel.empty()) {
    std::fprintf(stderr, "startup_bench: the launcher did not start\n");
    return false;
  }
  // The first datagram only asks for the leg: sent again until one comes
  // back from the front.
  bool up = false;
  for (auto until = clock_type::now() + patience; !up && clock_type::now() < until;)
    up = udpExchange(base, "first", std::chrono::milliseconds(500)).has_value();
  if (!up) {
    std::fprintf(stderr, "startup_bench: no leg to the front\n");
    return false;
  }
  // The player has the page open meanwhile: its event stream ticks every second.
  EventStream events(panel);
  if (!events.firstEvent()) {
    std::fprintf(stderr, "startup_bench: no event from the control panel\n");
    return false;
  }
  auto load = tarn::bench::stream(base, 200, 60, std::chrono::seconds(seconds));
  const pid_t pid = l.pid();
  std::printf("relaying %d s of %.1f datagrams/s, %.1f echoed/s\n", seconds, load.sentPerSec,
              load.recvPerSec);
  std::printf("  rss %.1f MiB (anonymous %.1f MiB, files %.1f MiB)  peak %.1f MiB  threads %ld\n",
              double(statusOf(pid, "VmRSS")) / 1024, double(statusOf(pid, "RssAnon")) / 1024,
              double(statusOf(pid, "RssFile")) / 1024, double(statusOf(pid, "VmHWM")) / 1024,
              statusOf(pid, "Threads"));
  l.signal(SIGTERM);
  l.wait();
  return true;
}

struct Stats {
  double min, median, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int relaySeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::unique_ptr<DevServices> dev;
  try {
    dev = std::make_unique<DevServices>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
  }
  const std::string at = dev->portalAddr;
  std::vector<double> ready, rss, rssLater;
  for (int i = 0; i < runs; ++i) {
    TempDir dir;
    std::string panel = "127.0.0.1:" + std::to_string(freeBase(1));
    EnvChanges env = {
        {"HOME", (dir.path / "home").string()},
        {"XDG_CONFIG_HOME", (dir.path / "cfg").string()},
        {"TARN_STATUS_URL", "http://" + at + "/launcher/status.json"},
        {"TARN_LINKS_URL", "http://" + at + "/launcher/links.json"},
        {"TARN_DISCOVERY_AUTH", "http://" + at + "/launcher/discovery.json"},
    };
    auto t0 = clock_type::now();
    Child l({tarn::build::launcherExe(), "-portable", "-ui", panel, "-localbase",
             std::to_string(freeBase(kFlows)), "-no-browser"},
            env, false);
    bool ok = false;
    while (clock_type::now() - t0 < patience) {
      if (http("GET", panel, "/status").status == 200) {
        ok = true;
        break;
      }
      if (!l.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto t1 = clock_type::now();
    if (!ok) {
      std::fprintf(stderr, "startup_bench: run %d: the panel did not answer\n", i);
      return 1;
    }
    pid_t pid = l.pid();
    ready.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    rss.push_back(static_cast<double>(rssKiB(pid)) / 1024);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rssLater.push_back(static_cast<double>(rssKiB(pid)) / 1024);
    l.signal(SIGTERM);
    l.wait();
  }
  auto r = stats(ready), m = stats(rss), m2 = stats(rssLater);
  std::printf("runs %d\n", runs);
  std::printf("ready (start to /status 200)  min %.1f ms  median %.1f ms  max %.1f ms\n", r.min, r.median,
              r.max);
  std::printf("rss when ready                min %.1f MiB  median %.1f MiB  max %.1f MiB\n", m.min, m.median,
              m.max);
  std::printf("rss one second later          min %.1f MiB  median %.1f MiB  max %.1f MiB\n", m2.min,
              m2.median, m2.max);
  return relaying(*dev, relaySeconds) ? 0 : 1;
}
