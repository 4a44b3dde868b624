// What the kernel reports about a process and the machine's UDP sockets,
// read from /proc: the figures the benches' own counters cannot see.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tarn::bench {

// A "kB" line of /proc/self/status (VmRSS, VmHWM, ...); 0 when absent.
long statusKB(const std::string& key);
double threadCpuSeconds(pthread_t t);
// Datagrams the system dropped for a full socket receive buffer, machine-wide.
long rcvbufErrors();
// Per-socket drop counts of the machine's IPv4 UDP sockets on loopback, by
// local port, to see where a lost datagram died.
std::vector<std::pair<int, long>> socketDrops();

// What another process holds and has used; zeros for one that is gone.
struct ProcessUsage {
  double cpu = 0;   // seconds on a CPU, summed over its threads
  long rssKiB = 0;  // resident memory
  long threads = 0;
  long fds = 0;  // open descriptors
};
ProcessUsage usageOf(pid_t pid);
// utime + stime of a process from /proc/<pid>/stat, in seconds: unlike the
// per-thread sum of usageOf it keeps the time of threads that have ended.
// 0 for one that is gone.
double processCpuSeconds(pid_t pid);

}  // namespace tarn::bench
