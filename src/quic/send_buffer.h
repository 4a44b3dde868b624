// Outgoing bytes of one stream, and its end. ngtcp2 does not copy stream
// data: every byte it took stays referenced until the peer acknowledges it,
// so the buffer keeps chunks until then and frees them in order as
// acknowledgements come.
#pragma once
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace tarn::quic {

class SendBuffer {
 public:
  // Bytes after the end of the stream are dropped.
  void append(std::span<const uint8_t> data);
  // No bytes after these: the FIN goes with the last of them.
  void finish() { fin_ = true; }

  // What one write hands ngtcp2: up to max vectors over the bytes not yet
  // taken, and the FIN only when they carry every one of them (never with
  // a prefix).
  struct Offer {
    size_t count = 0;
    uint64_t bytes = 0;
    bool fin = false;
    uint32_t flags() const { return fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE; }
  };
  Offer offer(ngtcp2_vec* v, size_t max) const;
  // ngtcp2 took n bytes of offer o (and its FIN when it took them all).
  void took(uint64_t n, const Offer& o);
  // The peer acknowledged everything below offset.
  void ackedTo(uint64_t offset);

  uint64_t sentOffset() const { return sent_; }
  uint64_t endOffset() const { return end_; }
  uint64_t unsent() const { return end_ - sent_; }
  // Bytes held: taken but unacknowledged, plus not yet taken.
  uint64_t held() const { return end_ - base_; }
  bool finished() const { return fin_; }
  bool finSent() const { return finSent_; }
  bool wantsFin() const { return fin_ && !finSent_; }
  // Bytes or the end still to hand to ngtcp2.
  bool pending() const { return unsent() > 0 || wantsFin(); }

 private:
  std::deque<std::vector<uint8_t>> chunks_;  // chunks_[0] starts at base_
  uint64_t base_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
  bool fin_ = false;
  bool finSent_ = false;
};

}  // namespace tarn::quic
