// Outgoing bytes of one stream. ngtcp2 does not copy stream data: every byte
// it took stays referenced until the peer acknowledges it, so the buffer
// keeps chunks until then and frees them in order as acknowledgements come.
#pragma once
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace tarn::quic {

class SendBuffer {
 public:
  void append(std::span<const uint8_t> data);
  // Fills up to max vectors with the bytes not yet handed to ngtcp2.
  size_t unsentVecs(ngtcp2_vec* v, size_t max) const;
  // ngtcp2 took n more bytes.
  void took(uint64_t n) { sent_ += n; }
  // The peer acknowledged everything below offset.
  void ackedTo(uint64_t offset);

  uint64_t sentOffset() const { return sent_; }
  uint64_t endOffset() const { return end_; }
  uint64_t unsent() const { return end_ - sent_; }
  // Bytes held: taken but unacknowledged, plus not yet taken.
  uint64_t held() const { return end_ - base_; }

 private:
  std::deque<std::vector<uint8_t>> chunks_;  // chunks_[0] starts at base_
  uint64_t base_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
};

}  // namespace tarn::quic
