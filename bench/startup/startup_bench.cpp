// startup_bench [runs]: starts the launcher runs times (default 10), each with
// a fresh data folder and the feeds on a development portal, and reports
//   ready  time from process start to the first 200 answer of "/status"
//   rss    resident memory once ready, and again a second later
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support.h"

using namespace tarn::e2e;
using clock_type = std::chrono::steady_clock;

namespace {

// VmRSS of the process in KiB, 0 when unknown.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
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
  Child portal({TARN_PORTAL_EXE}, {}, true);
  auto at = portal.line("listen ");
  if (!at) {
    std::fprintf(stderr, "startup_bench: tarn-portal did not start\n");
    return 1;
  }
  std::vector<double> ready, rss, rssLater;
  for (int i = 0; i < runs; ++i) {
    TempDir dir;
    std::string panel = "127.0.0.1:" + std::to_string(freeBase(1));
    EnvChanges env = {
        {"HOME", (dir.path / "home").string()},
        {"XDG_CONFIG_HOME", (dir.path / "cfg").string()},
        {"TARN_STATUS_URL", "http://" + *at + "/launcher/status.json"},
        {"TARN_LINKS_URL", "http://" + *at + "/launcher/links.json"},
        {"TARN_DISCOVERY_AUTH", "http://" + *at + "/launcher/discovery.json"},
    };
    auto t0 = clock_type::now();
    Child l({TARN_LAUNCHER_EXE, "-portable", "-ui", panel, "-localbase", std::to_string(freeBase(42)),
             "-no-browser"},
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
  return 0;
}
