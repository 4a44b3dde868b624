#include "quic/send_buffer.h"

namespace tarn::quic {

void SendBuffer::append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  chunks_.emplace_back(data.begin(), data.end());
  end_ += data.size();
}

size_t SendBuffer::unsentVecs(ngtcp2_vec* v, size_t max) const {
  size_t n = 0;
  uint64_t off = base_;
  for (const auto& c : chunks_) {
    if (n == max) break;
    uint64_t chunkEnd = off + c.size();
    if (chunkEnd > sent_) {
      uint64_t skip = sent_ > off ? sent_ - off : 0;
      v[n].base = const_cast<uint8_t*>(c.data()) + skip;
      v[n].len = c.size() - skip;
      ++n;
    }
    off = chunkEnd;
  }
  return n;
}

void SendBuffer::ackedTo(uint64_t offset) {
  while (!chunks_.empty() && base_ + chunks_.front().size() <= offset) {
    base_ += chunks_.front().size();
    chunks_.pop_front();
  }
}

}  // namespace tarn::quic
