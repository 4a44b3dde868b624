/*
 * Sends a repeating byte pattern over a loopback connection from one thread while another compares
 * what comes back with the pattern at the same offset. echoRun connects, starts the writer, reads
 * on its own thread, then stops and joins the writer before it closes the socket; echoRuns does
 * this on one thread per port. Writer and reader share the socket, an atomic count of bytes sent
 * and a stop flag, through which a failed read ends the writer.
 */
#include "tcp_load.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "loopback.h"

namespace tarn::relaybench {

using namespace tarn::bench;

namespace {

using namespace std::chrono_literals;

constexpr size_t kChunk = 64 << 10;
// Byte i of a run is i % kPeriod; a prime, so a lost, repeated or reordered
// chunk shows up as a mismatch.
constexpr size_t kPeriod = 251;
// A run that moves no byte for this long is reported as stalled.
constexpr auto kStall = 10s;
constexpr int kPollMs = 100;

// Every chunk of a run is a window of this.
const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> p = [] {
    // The extra kPeriod bytes let a full chunk start at any phase: the furthest window ends at 250
    // + 65536 = 65786, within the 65787 held.
    std::vector<uint8_t> v(kChunk + kPeriod);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i % kPeriod);
    return v;
  }();
  return p;
}

// True when the call should go back to poll rather than count as a failure.
bool retry(ssize_t n) { return n < 0 && (errno == EINTR || errno == EAGAIN); }

void writeAll(int fd, uint64_t bytes, std::atomic<uint64_t>& sent, const std::atomic<bool>& stop,
              std::string& error) {
  const auto& p = pattern();
  auto progress = Clock::now();
  while (sent < bytes && !stop) {
    pollfd pf{fd, POLLOUT, 0};
    // The short timeout lets the loop notice stop; the stall limit is checked only when poll finds
    // the socket not ready.
    if (poll(&pf, 1, kPollMs) <= 0) {
      if (Clock::now() - progress > kStall) {
        error = fmt::format("writing stalled after {} of {} bytes", sent.load(), bytes);
        break;
      }
      continue;
    }
    const uint64_t at = sent;
    const size_t n = size_t(std::min<uint64_t>(kChunk, bytes - at));
    // The window starts at the phase of the next unsent byte, so a partial send resumes correctly:
    // after 65536 bytes it starts at 65536 % 251 = 25.
    ssize_t w = send(fd, p.data() + at % kPeriod, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (retry(w)) continue;
    if (w < 0) {
      error = fmt::format("write failed after {} bytes: {}", at, std::strerror(errno));
      break;
    }
    sent += uint64_t(w);
    progress = Clock::now();
  }
  // Reached on failure too; the end of input is what lets the echo finish and close, which readAll
  // waits for.
  shutdown(fd, SHUT_WR);
}

// Reads the echo of bytes into r, checking it against the pattern.
void readAll(int fd, uint64_t bytes, const std::atomic<uint64_t>& sent, TcpRun& r, Clock::time_point start) {
  const auto& p = pattern();
  std::vector<uint8_t> in(kChunk);
  auto progress = start;
  while (r.echoed < bytes) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, kPollMs) <= 0) {
      if (Clock::now() - progress > kStall) {
        r.error = fmt::format("no echo for {} s after {} of {} bytes ({} sent)", kStall.count(), r.echoed,
                              bytes, sent.load());
        return;
      }
      continue;
    }
    ssize_t n = recv(fd, in.data(), in.size(), 0);
    if (retry(n)) continue;
    if (n <= 0) {
      r.error = n == 0 ? fmt::format("closed after {} of {} bytes", r.echoed, bytes)
                       : fmt::format("read failed: {}", std::strerror(errno));
      return;
    }
    const uint8_t* want = p.data() + r.echoed % kPeriod;
    if (std::memcmp(in.data(), want, size_t(n)) != 0) {
      const auto at = std::mismatch(in.data(), in.data() + n, want).first - in.data();
      r.error = fmt::format("echoed byte {} differs from the one sent", r.echoed + uint64_t(at));
      return;
    }
    r.echoed += uint64_t(n);
    r.reads++;
    progress = Clock::now();
    r.seconds = std::chrono::duration<double>(progress - start).count();
    if (r.reads == 1) r.firstEcho = r.seconds;
    if (r.halfEchoed == 0 && r.echoed >= bytes / 2) r.halfEchoed = r.seconds;
  }
  // Then the end of the connection, and nothing after the last byte.
  for (auto until = Clock::now() + kStall; Clock::now() < until;) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, kPollMs) <= 0) continue;
    ssize_t n = recv(fd, in.data(), in.size(), 0);
    if (retry(n)) continue;
    if (n > 0) r.error = fmt::format("{} bytes echoed beyond the {} sent", n, bytes);
    r.closed = n == 0;
    return;
  }
}

}  // namespace

double TcpRun::mibPerSec() const { return seconds > 0 ? double(echoed) / double(1 << 20) / seconds : 0; }

TcpRun echoRun(int port, uint64_t bytes) {
  TcpRun r;
  const int fd = tcpConnect(port);
  if (fd < 0) {
    r.error = fmt::format("connect to port {}: {}", port, std::strerror(errno));
    return r;
  }
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> stop{false};
  std::string writeError;
  const auto start = Clock::now();
  std::thread writer([&] { writeAll(fd, bytes, sent, stop, writeError); });
  readAll(fd, bytes, sent, r, start);
  // Set before the join, or a writer whose reader gave up could go on sending.
  stop = true;
  writer.join();
  close(fd);
  r.sent = sent;
  // Read only after the join, as the writer sets it without a lock; a read error takes precedence.
  if (r.error.empty()) r.error = writeError;
  return r;
}

std::vector<TcpRun> echoRuns(const std::vector<int>& ports, uint64_t bytesEach) {
  // Sized up front so each thread fills its own element and none moves.
  std::vector<TcpRun> runs(ports.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ports.size(); ++i) {
    threads.emplace_back([&, i] { runs[i] = echoRun(ports[i], bytesEach); });
  }
  for (auto& t : threads) t.join();
  return runs;
}

}  // namespace tarn::relaybench
