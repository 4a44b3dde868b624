// Numbered game datagrams at a steady rate to a loopback port (a relay
// client's flow socket) with every answer matched to its datagram: the trace
// that loss, round trips and the time to recover after an event are read
// from.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "loopback.h"

namespace tarn::bench {

struct Probe {
  Clock::time_point sent;
  std::optional<Clock::time_point> answered;  // the first answer; a repeated one counts once
  std::size_t size = 0;
};

class ProbeLoad {
 public:
  // Starts at once: rate datagrams a second to target, their sizes taken
  // in turn from sizes (each at least the 8 bytes of its number).
  ProbeLoad(int target, std::vector<std::size_t> sizes, double rate);
  ~ProbeLoad();
  ProbeLoad(const ProbeLoad&) = delete;
  ProbeLoad& operator=(const ProbeLoad&) = delete;

  // When the first answer came to a datagram sent at t or later; nothing yet.
  std::optional<Clock::time_point> firstAnswerSentFrom(Clock::time_point t) const;

  // Stops sending, waits linger for the last answers and gives every
  // datagram sent, in order.
  std::vector<Probe> finish(std::chrono::milliseconds linger);

 private:
  void send();
  void receive();

  const int fd_;
  const int target_;
  const std::vector<std::size_t> sizes_;
  const double rate_;
  mutable std::mutex mu_;
  std::vector<Probe> probes_;  // under mu_
  std::atomic<bool> sending_{true}, receiving_{true};
  std::thread sender_, receiver_;
};

}  // namespace tarn::bench
