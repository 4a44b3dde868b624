// relay_bench: game traffic through the tunnel to tarn-front's echo and back,
// against the same load on plain echo servers on loopback (not a test).
//
// Datagrams: round trips per second, loss, the round-trip latency the tunnel
// adds and the tunnel thread's CPU time per relayed datagram.
// TCP: MiB/s through one relayed connection against a direct TCP echo, and
// the process's resident memory before, at the peak of and after many relayed
// connections streaming at full speed at once.
//
//   relay_bench [--front PATH] [--only tcp|udp] [--record FILE] [options]
//
//   --front PATH         the tarn-front to run (default: the one built with it)
//   --only tcp|udp       only the TCP or only the datagram figures (default both)
//   --record FILE        append the front's event record to FILE at the end,
//                        for finding where datagrams die
// datagrams:
//   --count N            round trips per ping-pong (5000)
//   --rate R             datagrams per second of the paced load (20000)
//   --seconds S          length of each paced and unpaced load (2)
//   --sizes SIZE         one datagram size instead of 100, 996 and 1000
//   --flood 0|1          also the unpaced load (1)
//   --verbose 0|1        per-port drop counts after the paced load (0)
// tcp:
//   --tcp-mib N          MiB through the one connection (256)
//   --tcp-streams N      connections at once (10)
//   --tcp-stream-mib N   MiB through each of them (64)
#include "base/common.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "datagram_figures.h"
#include "options.h"
#include "proc_stats.h"
#include "proto/table.h"
#include "support/build_paths.h"
#include "support/front_process.h"
#include "tcp_figures.h"
#include "tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;

// The flows that also relay TCP; the connections at once are spread over
// them, as a game's would be over its ports.
constexpr uint8_t kTcpFlows = 2;

void writeRecord(const tarn::testing_support::FrontProcess& front, const std::string& path) {
  std::ofstream out(path, std::ios::app);
  for (const auto& e : front.events()) out << e.dump() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarn::relaybench;
  using namespace tarn::bench;
  auto parsed = parseOptions(argc, argv, tarn::build::frontExe());
  if (!parsed) {
    std::fprintf(stderr, "relay_bench: %s\n", parsed.error().text.c_str());
    return 2;
  }
  const Options& o = *parsed;
  // The bench's own chatter stays out of the figures.
  tarn::setLogOutput(stderr);

  const long rssBase = statusKB("VmRSS");
  tarn::testing_support::FrontProcess front(o.front, {"--knock-port", "-1"});
  if (!front.ok()) {
    std::fprintf(stderr, "relay_bench: %s (%s)\n", front.error.c_str(), o.front.c_str());
    return 1;
  }

  tarn::tunnel::Config cfg;
  cfg.Front = front.listen;
  cfg.Pin = front.pin;
  cfg.AutoConnect = true;
  cfg.LocalPorts.assign(size_t(tarn::proto::NumFlows()), 0);
  cfg.TCPFlow = [](uint8_t flow) { return flow < kTcpFlows; };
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

  if (o.datagrams) datagramFigures(o.udp, t.BoundPort(0), run.native_handle());
  if (o.tcp) {
    std::vector<int> ports;
    for (uint8_t f = 0; f < kTcpFlows; ++f) ports.push_back(t.BoundPort(f));
    tcpFigures(o.tcpLoad, ports, run.native_handle());
  }
  std::printf("resident memory: %ld kB now, %ld kB peak, %ld kB before the tunnel\n", statusKB("VmRSS"),
              statusKB("VmHWM"), rssBase);
  if (!o.record.empty()) writeRecord(front, o.record);
  run.request_stop();
  run.join();
  t.Close();
  return 0;
}
