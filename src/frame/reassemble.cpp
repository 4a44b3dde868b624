#include "frame/reassemble.h"

#include <cstring>

namespace tarn::frame {
namespace {

// The flow is part of the key so equal message ids on different flows never
// meet.
uint32_t key(uint8_t flow, uint16_t msgID) { return uint32_t(flow) << 16 | msgID; }

}  // namespace

Reassembler NewReassembler() {
  Reassembler r;
  r.ttl = std::chrono::seconds(2);
  r.max = 256;
  return r;
}

Reassembler::table::iterator Reassembler::drop(table::iterator it) {
  heldBytes -= it->second.bytes;
  return parts.erase(it);
}

Reassembler::table::iterator Reassembler::oldest() {
  auto best = parts.begin();
  for (auto it = parts.begin(); it != parts.end(); ++it) {
    const partial& p = it->second;
    const partial& b = best->second;
    if (p.born < b.born || (p.born == b.born && p.seq < b.seq)) best = it;
  }
  return best;
}

void Reassembler::Sweep(Clock::time_point now) {
  for (auto it = parts.begin(); it != parts.end();) {
    it = now - it->second.born > ttl ? drop(it) : std::next(it);
  }
}

std::optional<Bytes> Reassembler::Add(const Frame& f, Clock::time_point now) {
  Sweep(now);
  if (f.FragCnt == 0) return std::nullopt;
  uint32_t k = key(f.Flow, f.MsgID);
  auto it = parts.find(k);
  if (it == parts.end()) {
    if (parts.size() >= max) return std::nullopt;
    // A message in one fragment would be stored and removed again at once.
    if (f.FragCnt == 1 && f.FragIdx == 0) return Bytes(f.Payload.begin(), f.Payload.end());
    partial p;
    p.chunks.resize(f.FragCnt);
    p.cnt = f.FragCnt;
    p.born = now;
    p.seq = made++;
    // Stored even when the index below turns out bad: it holds its place
    // until it ages out.
    it = parts.emplace(k, std::move(p)).first;
  }
  partial& p = it->second;
  if (f.FragIdx >= p.cnt || p.chunks[f.FragIdx]) return std::nullopt;
  if (p.have + 1 < p.cnt) {
    const size_t n = f.Payload.size();
    // Room is made from the oldest partial on; when that is this fragment's
    // own, the message is given up.
    while (heldBytes + n > kMaxHeldBytes) {
      auto first = oldest();
      const bool own = first->first == k;
      drop(first);
      if (own) return std::nullopt;
    }
    p.chunks[f.FragIdx].emplace(f.Payload.begin(), f.Payload.end());
    p.bytes += n;
    heldBytes += n;
    ++p.have;
    return std::nullopt;
  }
  // The last missing piece: join straight into the message so it is not
  // copied twice.
  size_t total = f.Payload.size();
  for (const auto& c : p.chunks)
    if (c) total += c->size();
  Bytes msg(total);
  size_t at = 0;
  for (size_t i = 0; i < p.cnt; ++i) {
    std::span<const uint8_t> piece = i == f.FragIdx ? f.Payload : std::span<const uint8_t>(*p.chunks[i]);
    if (!piece.empty()) std::memcpy(msg.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  drop(it);
  return msg;
}

}  // namespace tarn::frame
