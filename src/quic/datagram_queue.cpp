/*
 * A first-in, first-out ring: head and count move, the buffers stay.
 */
#include "quic/datagram_queue.h"

namespace tarn::quic {

bool DatagramQueue::push(std::span<const uint8_t> d, Clock::time_point queued) {
  if (count_ == slots_.size()) return false;
  // Of 4 slots, head 3 and count 2 give slot 1.
  Slot& s = slots_[(head_ + count_) % slots_.size()];
  s.bytes.assign(d.begin(), d.end());  // keeps the slot's capacity
  s.queued = queued;
  ++count_;
  return true;
}

void DatagramQueue::pop() {
  if (count_ == 0) return;
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

void DatagramQueue::clear() {
  head_ = 0;
  count_ = 0;
}

size_t DatagramQueue::dropQueuedBefore(Clock::time_point cutoff) {
  size_t n = 0;
  // Stops at the first recent enough, so pushes must be in time order.
  for (; count_ > 0 && frontQueued() < cutoff; ++n) pop();
  return n;
}

}  // namespace tarn::quic
