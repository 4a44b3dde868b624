/*
 * Sends numbered datagrams from one thread and matches their answers in another. A datagram's
 * number is its index in probes_, so an answer finds its entry without a search. Both threads
 * share one socket, and mu_ guards the vector. Sending has to stop before receiving does, with a
 * pause between, or the last answers would be missed.
 */
#include "probe_load.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarn::bench {

using namespace std::chrono_literals;

ProbeLoad::ProbeLoad(int target, std::vector<std::size_t> sizes, double rate)
    : fd_(udpSocket()), target_(target), sizes_(std::move(sizes)), rate_(rate) {
  // The threads start in the body, once every member they use is initialised.
  receiver_ = std::thread([this] { receive(); });
  sender_ = std::thread([this] { send(); });
}

ProbeLoad::~ProbeLoad() {
  // Also right after finish: the threads are then no longer joinable. The socket is closed only
  // when neither thread can use it.
  sending_ = false;
  receiving_ = false;
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
  close(fd_);
}

void ProbeLoad::send() {
  const auto to = loopback(target_);
  std::vector<char> out(std::max<std::size_t>(8, *std::max_element(sizes_.begin(), sizes_.end())), 'g');
  const auto start = Clock::now();
  // Datagram n is due n / rate_ seconds after the start: at a rate of 50, number 3 is due at 60
  // ms.
  for (uint64_t n = 0; sending_; ++n) {
    // On a fixed schedule from the start: a late wake-up does not shift
    // the datagrams after it.
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(double(n) / rate_)));
    if (!sending_) break;
    const std::size_t size = std::max<std::size_t>(8, sizes_[n % sizes_.size()]);
    std::memcpy(out.data(), &n, 8);
    {
      // Recorded before it is sent, since the answer may arrive before sendto returns. The lock is
      // released before the system call.
      std::lock_guard lock(mu_);
      probes_.push_back({Clock::now(), std::nullopt, size});
    }
    sendto(fd_, out.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

void ProbeLoad::receive() {
  std::vector<char> in(65536);
  while (receiving_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long a cleared receiving_ goes unnoticed.
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t got = recv(fd_, in.data(), in.size(), 0);
    if (got < 8) continue;
    const auto now = Clock::now();
    uint64_t n = 0;
    std::memcpy(&n, in.data(), 8);
    std::lock_guard lock(mu_);
    if (n < probes_.size() && !probes_[n].answered) probes_[n].answered = now;
  }
}

std::optional<Clock::time_point> ProbeLoad::firstAnswerSentFrom(Clock::time_point t) const {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> first;
  // The single sender appends in time order, so the vector is sorted by sent. Answers may overtake
  // each other, so all later entries are compared for the earliest.
  for (auto p = std::lower_bound(probes_.begin(), probes_.end(), t,
                                 [](const Probe&a, Clock::time_point b) { return a.sent < b; });
       p != probes_.end(); ++p) {
    if (p->answered && (!first || *p->answered < *first)) first = p->answered;
  }
  return first;
}

std::vector<Probe> ProbeLoad::finish(std::chrono::milliseconds linger) {
  sending_ = false;
  if (sender_.joinable()) sender_.join();
  std::this_thread::sleep_for(linger);
  receiving_ = false;
  if (receiver_.joinable()) receiver_.join();
  std::lock_guard lock(mu_);
  return probes_;
}

}  // namespace tarn::bench
