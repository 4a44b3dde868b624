#include "quic/send_buffer.h"

namespace tarn::quic {

void SendBuffer::append(std::span<const uint8_t> data) {
  if (data.empty() || fin_) return;
  chunks_.emplace_back(data.begin(), data.end());
  end_ += data.size();
}

SendBuffer::Offer SendBuffer::offer(ngtcp2_vec* v, size_t max) const {
  Offer o;
  uint64_t off = base_;
  for (const auto& c : chunks_) {
    if (o.count == max) break;
    uint64_t chunkEnd = off + c.size();
    if (chunkEnd > sent_) {
      uint64_t skip = sent_ > off ? sent_ - off : 0;
      v[o.count].base = const_cast<uint8_t*>(c.data()) + skip;
      v[o.count].len = c.size() - skip;
      o.bytes += v[o.count].len;
      ++o.count;
    }
    off = chunkEnd;
  }
  o.fin = wantsFin() && o.bytes == unsent();
  return o;
}

void SendBuffer::took(uint64_t n, const Offer& o) {
  sent_ += n;
  if (o.fin && n == o.bytes) finSent_ = true;
}

void SendBuffer::ackedTo(uint64_t offset) {
  while (!chunks_.empty() && base_ + chunks_.front().size() <= offset) {
    base_ += chunks_.front().size();
    chunks_.pop_front();
  }
}

}  // namespace tarn::quic
