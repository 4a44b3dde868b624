#include "tcp_figures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "proc_stats.h"
#include "rss_sampler.h"
#include "tcp_echo.h"
#include "tcp_load.h"

namespace tarn::relaybench {

using namespace tarn::bench;

namespace {

constexpr uint64_t kMiB = 1 << 20;
// Time for closed connections to be released before memory is read again.
constexpr auto kSettle = std::chrono::seconds(1);

// Prints a failed run; true when it did not fail.
bool report(const char* path, const TcpRun& r) {
  if (r.error.empty() && r.closed) return true;
  std::printf("  %s: %s (%.1f of %.1f MiB sent echoed)\n", path,
              r.error.empty() ? "not closed after the last byte" : r.error.c_str(), double(r.echoed) / kMiB,
              double(r.sent) / kMiB);
  return false;
}

// The tunnel thread's share of the time the relayed bytes took.
double loopShare(pthread_t loop, double cpuBefore, double seconds) {
  return seconds > 0 ? (threadCpuSeconds(loop) - cpuBefore) / seconds * 100 : 0;
}

void oneConnection(const TcpOptions& o, int direct, int tunnel, pthread_t loop) {
  // One small run each first: the first relayed connection also waits for
  // its stream, which is not what is being measured.
  echoRun(direct, kMiB);
  echoRun(tunnel, kMiB);
  const TcpRun d = echoRun(direct, o.mib * kMiB);
  const double cpu = threadCpuSeconds(loop);
  const TcpRun t = echoRun(tunnel, o.mib * kMiB);
  const double busy = loopShare(loop, cpu, t.seconds);
  std::printf("tcp, one connection, %llu MiB echoed\n", (unsigned long long)o.mib);
  auto line = [](const char* path, const TcpRun& r, const std::string& more) {
    std::printf("  %-7s %10.1f MiB/s  %7.2f s  %6llu B a read%s\n", path, r.mibPerSec(), r.seconds,
                (unsigned long long)(r.reads ? r.echoed / r.reads : 0), more.c_str());
  };
  line("direct", d, "");
  line("tunnel", t, fmt::format("  tunnel thread busy {:.0f}%", busy));
  const bool ok = report("direct", d) & report("tunnel", t);
  if (ok && d.mibPerSec() > 0) std::printf("  tunnel/direct %.3f\n", t.mibPerSec() / d.mibPerSec());
}

void manyConnections(const TcpOptions& o, const char* path, const std::vector<int>& ports, pthread_t loop) {
  std::vector<int> targets;
  for (int i = 0; i < o.streams; ++i) targets.push_back(ports[size_t(i) % ports.size()]);
  const long before = statusKB("VmRSS");
  RssSampler sampler;
  const double cpu = threadCpuSeconds(loop);
  const auto start = std::chrono::steady_clock::now();
  const auto runs = echoRuns(targets, o.streamMib * kMiB);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double busy = loopShare(loop, cpu, secs);
  const long peak = sampler.stop();
  std::this_thread::sleep_for(kSettle);
  const long after = statusKB("VmRSS");

  uint64_t echoed = 0;
  std::string each;
  for (const auto& r : runs) {
    echoed += r.echoed;
    each += fmt::format("\n            {:6.1f}  {:5.1f} {:5.1f} {:5.1f}", r.mibPerSec(), r.firstEcho,
                        r.halfEchoed, r.seconds);
  }
  std::printf("  %-7s %10.1f MiB/s together, tunnel thread busy %.0f%%\n", path, double(echoed) / kMiB / secs,
              busy);
  // When each one's echo began, was half done and ended shows whether they
  // shared the path or took turns.
  std::printf("          each: MiB/s, s to first, half and last echoed byte%s\n", each.c_str());
  std::printf("          resident kB before %ld, peak %ld (%+ld), %llds after %ld (%+ld)\n", before, peak,
              peak - before, (long long)kSettle.count(), after, after - before);
  for (const auto& r : runs) report(path, r);
}

}  // namespace

void tcpFigures(const TcpOptions& o, const std::vector<int>& tunnelPorts, pthread_t loop) {
  TcpEcho direct;
  if (direct.port() == 0) {
    std::printf("tcp: no direct echo listener\n");
    return;
  }
  oneConnection(o, direct.port(), tunnelPorts.front(), loop);
  std::printf("tcp, %d connections at once, %llu MiB each\n", o.streams, (unsigned long long)o.streamMib);
  // The direct run first: it is the bench's own share of the memory (its
  // threads and buffers), already paid when the relayed run starts.
  manyConnections(o, "direct", {direct.port()}, loop);
  manyConnections(o, "tunnel", tunnelPorts, loop);
}

}  // namespace tarn::relaybench
