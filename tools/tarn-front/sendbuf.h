// The sending side of one stream. ngtcp2 does not copy stream data: bytes it
// was given stay here until the launcher acknowledges them.
#pragma once
#include "base/common.h"

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace tarn::front {

class SendBuf {
 public:
  // Bytes after the end of the stream are dropped.
  void append(std::span<const uint8_t> b) {
    if (b.empty() || fin) return;
    chunks.emplace_back(b.begin(), b.end());
    end += b.size();
  }
  void finish() { fin = true; }

  // Bytes handed to ngtcp2 but not acknowledged, plus bytes not yet handed.
  uint64_t unacked() const { return end - front; }
  // Something (bytes or the end) still to hand to ngtcp2.
  bool pending() const { return sent < end || (fin && !finSent); }
  bool wantsFin() const { return fin && !finSent; }

  // Up to max vectors over the bytes not yet handed to ngtcp2.
  size_t unsent(ngtcp2_vec* v, size_t max) const {
    size_t n = 0;
    uint64_t off = front;
    for (const auto& c : chunks) {
      uint64_t cend = off + c.size();
      if (cend > sent && n < max) {
        size_t skip = sent > off ? size_t(sent - off) : 0;
        v[n].base = const_cast<uint8_t*>(c.data()) + skip;
        v[n].len = c.size() - skip;
        n++;
      }
      off = cend;
    }
    return n;
  }
  uint64_t unsentLen() const { return end - sent; }

  // ngtcp2 took n bytes (and the end with them when fin was asked for).
  void took(uint64_t n, bool withFin) {
    sent += n;
    if (withFin && sent == end) finSent = true;
  }

  // The launcher acknowledged everything below offset upTo.
  void acked(uint64_t upTo) {
    while (!chunks.empty() && front + chunks.front().size() <= upTo) {
      front += chunks.front().size();
      chunks.pop_front();
    }
  }

 private:
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t front = 0;  // stream offset of chunks.front()[0]
  uint64_t sent = 0;   // stream offset of the first byte not handed over
  uint64_t end = 0;    // stream offset after the last appended byte
  bool fin = false;
  bool finSent = false;
};

}  // namespace tarn::front
