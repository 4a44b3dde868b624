// Datagrams waiting for the congestion window: a fixed ring of slots whose
// buffers are reused, so queueing a datagram allocates nothing once the ring
// has seen datagrams of that size.
#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::quic {

class DatagramQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DatagramQueue(size_t slots) : slots_(slots) {}

  // False when every slot is taken: the datagram is lost, as on any UDP path.
  bool push(std::span<const uint8_t> d, Clock::time_point queued = {});
  std::span<const uint8_t> front() const { return slots_[head_].bytes; }
  Clock::time_point frontQueued() const { return slots_[head_].queued; }
  void pop();
  void clear();
  // Drops those queued before cutoff; answers how many.
  size_t dropQueuedBefore(Clock::time_point cutoff);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  struct Slot {
    std::vector<uint8_t> bytes;
    Clock::time_point queued;
  };
  std::vector<Slot> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace tarn::quic
