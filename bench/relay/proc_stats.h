// What the kernel reports about this process and the machine's UDP sockets,
// read from /proc: the figures the bench's own counters cannot see.
#pragma once
#include <pthread.h>

#include <string>
#include <utility>
#include <vector>

namespace tarn::relaybench {

// A "kB" line of /proc/self/status (VmRSS, VmHWM, ...); 0 when absent.
long statusKB(const std::string& key);
double threadCpuSeconds(pthread_t t);
// Datagrams the system dropped for a full socket receive buffer, machine-wide.
long rcvbufErrors();
// Per-socket drop counts of the machine's IPv4 UDP sockets on loopback, by
// local port, to see where a lost datagram died.
std::vector<std::pair<int, long>> socketDrops();

}  // namespace tarn::relaybench
