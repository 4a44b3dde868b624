/*
 * Drives an echo on a loopback port in three ways and sums up what came back. pingPong keeps one
 * datagram in flight, stream sends by the clock whatever returns, and window sends in response to
 * echoes. Each opens its own socket and closes it before returning. Echoes are counted, not
 * matched to the datagrams they answer.
 */
#include "udp_load.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "loopback.h"

namespace tarn::bench {

using namespace std::chrono_literals;

Latency pingPong(int target, size_t size, int count) {
  int fd = udpSocket();
  auto to = loopback(target);
  std::vector<char> out(size, 'p'), in(65536);
  std::vector<double> rtts;
  rtts.reserve(size_t(count));
  for (int i = 0; i < count + 200; ++i) {
    int64_t t0 = nowNs();
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // After a second without an echo the round is dropped: it adds no sample, so fewer than count
    // may remain.
    if (poll(&p, 1, 1000) <= 0) continue;
    recv(fd, in.data(), in.size(), 0);
    if (i >= 200) rtts.push_back(double(nowNs() - t0) / 1000.0);
  }
  close(fd);
  if (rtts.empty()) return {};
  std::sort(rtts.begin(), rtts.end());
  // Picked by index from the sorted times: of 1000 samples, numbers 500 and 990, counted from 0.
  return {rtts[rtts.size() / 2], rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)]};
}

Load stream(int target, size_t size, double rate, std::chrono::milliseconds length) {
  int fd = udpSocket();
  auto to = loopback(target);
  std::atomic<bool> sending{true};
  std::atomic<int64_t> received{0};
  std::thread rx([&] {
    std::vector<char> in(65536);
    // The receiver leaves only when sending is over and nothing has come for more than 300 ms,
    // which gives late echoes time to arrive.
    auto quietSince = Clock::now();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        if (recv(fd, in.data(), in.size(), 0) >= 0) received++;
        quietSince = Clock::now();
      } else if (!sending && Clock::now() - quietSince > 300ms) {
        return;
      }
    }
  });
  std::vector<char> out(size, 's');
  int64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + length;
  // Paced in 1-ms ticks with a sleep between them, so the sender does not
  // take a core the tunnel needs.
  for (auto now = start; now < end; now = Clock::now()) {
    // The total owed since the start, not a share per tick, so an overlong sleep is made up for:
    // at 60 a second, 6 are due after 100 ms, and with 4 sent two more go out. Unpaced, each pass
    // adds 64 and then looks at the clock again.
    const int64_t due =
        rate > 0 ? int64_t(std::chrono::duration<double>(now - start).count() * rate) : sent + 64;
    while (sent < due) {
      if (sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        break;
      }
      sent++;
    }
    if (rate > 0) std::this_thread::sleep_for(1ms);
  }
  // Taken before the join, so the receiver's quiet wait does not lower the rates.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sending = false;
  rx.join();
  close(fd);
  Load l;
  l.sentPerSec = double(sent) / secs;
  l.recvPerSec = double(received) / secs;
  l.loss = sent ? 1.0 - double(received) / double(sent) : 0;
  return l;
}

Load window(int target, size_t size, int outstanding, std::chrono::milliseconds length) {
  int fd = udpSocket();
  auto to = loopback(target);
  std::vector<char> out(size, 'w'), in(65536);
  int64_t sent = 0, received = 0;
  // A failed send ends the batch uncounted, so the next refill sees the gap and tries again.
  auto send = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      if (sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        return;
      }
      sent++;
    }
  };
  const auto start = Clock::now();
  const auto end = start + length;
  send(outstanding);
  int64_t lost = 0;  // given up on: no longer in flight
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      // With 32 sent and 10 echoed, 22 are written off; in flight drops to 0 and a full 32 go out.
      lost = sent - received;
      send(outstanding);
      continue;
    }
    // Takes everything already queued, so one refill answers a burst of echoes.
    int64_t got = 0;
    while (recv(fd, in.data(), in.size(), MSG_DONTWAIT) >= 0) got++;
    received += got;
    // Late echoes of datagrams already given up on do not grow the window.
    const int64_t inFlight = std::max<int64_t>(0, sent - received - lost);
    // With a window of 32 and 5 echoes just read, 27 are in flight and 5 are sent.
    send(std::max<int64_t>(0, outstanding - inFlight));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The last window's echoes still count as delivered, not their time.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 300) <= 0) break;
    while (recv(fd, in.data(), in.size(), MSG_DONTWAIT) >= 0) received++;
  }
  close(fd);
  Load l;
  l.sentPerSec = double(sent) / secs;
  // Capped at sent, so duplicated echoes cannot make the loss negative.
  l.recvPerSec = double(std::min(received, sent)) / secs;
  l.loss = sent ? 1.0 - double(std::min(received, sent)) / double(sent) : 0;
  return l;
}

}  // namespace tarn::bench
