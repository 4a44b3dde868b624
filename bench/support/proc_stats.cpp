/*
 * Parses the kernel's text files under /proc into numbers. No state is kept between calls. A file
 * or field that cannot be found gives 0 or an empty list instead of an error, so callers cannot
 * tell absent from zero. CPU times and drop counts are running totals: the cost of a load is the
 * difference between two readings.
 */
#include "proc_stats.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tarn::bench {

namespace {

// Skips leading blanks, which from_chars does not accept, and stops at the first character that is
// no digit: " 1234 kB" gives 1234. Text without a number gives 0.
long number(const std::string& s, int base = 10) {
  long v = 0;
  size_t at = s.find_first_not_of(" \t");
  if (at == std::string::npos) return 0;
  std::from_chars(s.data() + at, s.data() + s.size(), v, base);
  return v;
}

}  // namespace

long statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match, not just a prefix of a longer one.
    if (line.starts_with(key + ":")) return number(line.substr(key.size() + 1));
  }
  return 0;
}

double threadCpuSeconds(pthread_t t) {
  clockid_t cid;
  if (pthread_getcpuclockid(t, &cid) != 0) return 0;
  timespec ts{};
  clock_gettime(cid, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The file gives each protocol two lines with the same prefix, first the column names and then the
// values. Both are walked in step, so the column is found by name wherever the kernel puts it.
long rcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string head, values;
  while (std::getline(in, head)) {
    if (!head.starts_with("Udp:") || !std::getline(in, values)) continue;
    std::istringstream hs(head), vs(values);
    std::string name, value;
    while (hs >> name && vs >> value) {
      if (name == "RcvbufErrors") return number(value);
    }
  }
  return 0;
}

std::vector<std::pair<int, long>> socketDrops() {
  std::vector<std::pair<int, long>> out;
  std::ifstream in("/proc/net/udp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    // Split at blanks, the transmit and receive queues form one field, as do the timer and its
    // expiry, which makes drops the thirteenth.
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, ptr, drops;
    ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >> ptr >>
        drops;
    if (drops.empty() || drops == "0") continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    // Addresses are in hexadecimal, so a local field ending in ":1F90" is port 8080; the drop
    // count is decimal.
    out.emplace_back(int(number(local.substr(colon + 1), 16)), number(drops));
  }
  return out;
}

ProcessUsage usageOf(pid_t pid) {
  ProcessUsage u;
  const std::string base = "/proc/" + std::to_string(pid);
  // With an error code, opening the directory of a process that is gone gives an empty walk
  // instead of an exception.
  std::error_code ec;
  // Nanoseconds on a CPU, summed over the process's threads: finer than the
  // clock ticks of /proc/<pid>/stat.
  for (const auto& t : std::filesystem::directory_iterator(base + "/task", ec)) {
    // The first number in schedstat is the time spent running.
    std::ifstream in(t.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) u.cpu += static_cast<double>(ns) / 1e9;
  }
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) u.rssKiB = number(line.substr(6));
    if (line.starts_with("Threads:")) u.threads = number(line.substr(8));
  }
  return u;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from
  // after its last ')'. utime and stime are the 14th and 15th fields.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The pid and the command name are fields 1 and 2, so the first one read here is number 3.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Both times are in clock ticks: at 100 ticks a second, 150 + 50 make 2 seconds.
  const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? double(utime + stime) / double(hz) : 0;
}

}  // namespace tarn::bench
