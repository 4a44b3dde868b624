/*
 * Measures the same UDP loads first straight against a plain echo, then through the tunnel, and
 * prints them as paired table rows for each datagram size. The loads run one after another, since
 * the drop counter and the loop thread's CPU clock are running totals, and a load's share is the
 * difference between the readings on either side of it. Moving a load across a reading would
 * charge its cost to another row.
 */
#include "datagram_figures.h"

#include <cstdio>

#include "proc_stats.h"
#include "udp_echo.h"
#include "udp_load.h"

namespace tarn::relaybench {

using namespace tarn::bench;

namespace {

// The column widths must match those in row().
void header() {
  std::printf("%-5s %-7s %-9s %10s %10s %8s %9s %10s %10s %12s\n", "size", "path", "load", "sent/s",
              "echoed/s", "loss%", "rcvbuf", "rtt p50us", "rtt p99us", "cpu us/dgram");
}

// A null lat leaves both latency columns blank, and a negative cpuPerDgram prints "-". Loss
// arrives as a fraction: 0.0125 is printed as 1.250.
void row(size_t size, const char* path, const char* load, const Load& l, long drops, const Latency* lat,
         double cpuPerDgram) {
  char p50[32] = "", p99[32] = "", cpu[32] = "-";
  if (lat) {
    std::snprintf(p50, sizeof p50, "%.1f", lat->p50us);
    std::snprintf(p99, sizeof p99, "%.1f", lat->p99us);
  }
  if (cpuPerDgram >= 0) std::snprintf(cpu, sizeof cpu, "%.2f", cpuPerDgram);
  std::printf("%-5zu %-7s %-9s %10.0f %10.0f %8.3f %9ld %10s %10s %12s\n", size, path, load, l.sentPerSec,
              l.recvPerSec, l.loss * 100, drops, p50, p99, cpu);
}

}  // namespace

void datagramFigures(const DatagramOptions& o, int tunnelPort, pthread_t loop) {
  UdpEcho direct;
  header();
  const auto len = std::chrono::seconds(o.seconds);
  // 996 bytes is the largest game datagram that fits the starting datagram
  // budget of 1000; 1000 bytes travel as bulk frames on the control stream.
  for (size_t size : o.sizes) {
    Latency dl = pingPong(direct.port(), size, o.count);
    long e0 = rcvbufErrors();
    Load dload = stream(direct.port(), size, o.rate, len);
    long e1 = rcvbufErrors();
    // Rate 0 means unpaced. With flood off nothing is sent, but the flood rows are still printed
    // from an empty Load.
    Load dmax = o.flood ? stream(direct.port(), size, 0, len) : Load{};
    long e2 = rcvbufErrors();

    double c0 = threadCpuSeconds(loop);
    Latency tl = pingPong(tunnelPort, size, o.count);
    double c1 = threadCpuSeconds(loop);
    long e3 = rcvbufErrors();
    Load tload = stream(tunnelPort, size, o.rate, len);
    double c2 = threadCpuSeconds(loop);
    if (o.verbose) {
      for (auto [port, drops] : socketDrops()) {
        std::printf("  drops so far at port %d%s: %ld\n", port, port == tunnelPort ? " (tunnel flow 0)" : "",
                    drops);
      }
    }
    long e4 = rcvbufErrors();
    Load tmax = o.flood ? stream(tunnelPort, size, 0, len) : Load{};
    long e5 = rcvbufErrors();

    // A round trip passes the tunnel twice: out to the front and back.
    const double pingCpu = (c1 - c0) * 1e6 / (2.0 * (o.count + 200));
    const double echoed = tload.recvPerSec * double(o.seconds);
    // Each echoed datagram counts as two passes: 0.8 s of CPU for 40000 echoes is 10 us per pass.
    // With no echoes the result is 0, which avoids a division by zero.
    const double loadCpu = echoed > 0 ? (c2 - c1) * 1e6 / (2.0 * echoed) : 0;
    row(size, "direct", "ping-pong", Load{}, 0, &dl, -1);
    row(size, "tunnel", "ping-pong", Load{}, 0, &tl, pingCpu);
    row(size, "direct", "paced", dload, e1 - e0, nullptr, -1);
    row(size, "tunnel", "paced", tload, e4 - e3, nullptr, loadCpu);
    row(size, "direct", "flood", dmax, e2 - e1, nullptr, -1);
    row(size, "tunnel", "flood", tmax, e5 - e4, nullptr, -1);
    // This is the difference of two percentiles, not a percentile of paired differences.
    std::printf("%-5zu added round trip: p50 %.1f us, p99 %.1f us\n", size, tl.p50us - dl.p50us,
                tl.p99us - dl.p99us);
  }
}

}  // namespace tarn::relaybench
