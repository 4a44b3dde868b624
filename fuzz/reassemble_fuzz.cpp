// Reassembler::Add over sequences of received datagrams with a clock the
// input moves forward. Compared step by step with a plain model of the
// reassembly rules, so besides memory safety it checks what comes out and
// how much is held: never more than 256 partials, each one message of at
// most 255 fragments, never more fragment bytes than the reassembler's cap
// (the oldest partials give way), and nothing kept beyond what those
// partials need.
//
// Input: records of [time step in 10 ms units][length n][n datagram bytes];
// the last record may be cut short. Datagrams that do not decode as fragments
// are skipped, as the receiving loop skips them.
#include "base/common.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "check.h"
#include "frame/frame.h"
#include "frame/reassemble.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define TARN_COUNT_HEAP 1
#endif

using namespace tarn::frame;

namespace {

constexpr size_t kMaxPartials = 256;
constexpr int64_t kTTLms = 2000;
constexpr size_t kMaxDatagram = 255;  // a record's length is one byte

// The reassembly rules written out plainly, to hold the real one to.
struct Model {
  struct Partial {
    std::vector<std::optional<Bytes>> chunks;
    size_t have = 0;
    int64_t born = 0;
    uint64_t seq = 0;  // creation order, among partials born at the same time
    size_t bytes = 0;
  };
  std::map<uint32_t, Partial> parts;
  size_t held = 0;  // fragment bytes kept by all partials
  uint64_t made = 0;

  void drop(std::map<uint32_t, Partial>::iterator it) {
    held -= it->second.bytes;
    parts.erase(it);
  }

  // The partial born first.
  std::map<uint32_t, Partial>::iterator oldest() {
    return std::ranges::min_element(parts, [](const auto& a, const auto& b) {
      return std::pair(a.second.born, a.second.seq) < std::pair(b.second.born, b.second.seq);
    });
  }

  std::optional<Bytes> add(const Frame& f, int64_t nowMs) {
    std::erase_if(parts, [&](const auto& kv) {
      bool old = nowMs - kv.second.born > kTTLms;
      if (old) held -= kv.second.bytes;
      return old;
    });
    if (f.FragCnt == 0) return std::nullopt;
    uint32_t k = uint32_t(f.Flow) << 16 | f.MsgID;
    auto it = parts.find(k);
    if (it == parts.end()) {
      if (parts.size() >= kMaxPartials) return std::nullopt;
      it = parts.emplace(k, Partial{std::vector<std::optional<Bytes>>(f.FragCnt), 0, nowMs, made++, 0}).first;
    }
    Partial& p = it->second;
    if (f.FragIdx >= p.chunks.size() || p.chunks[f.FragIdx]) return std::nullopt;
    if (p.have + 1 < p.chunks.size()) {
      // Keeping a fragment may not take the partials past the cap: the
      // oldest go first, and when that is this message, it is given up.
      while (held + f.Payload.size() > Reassembler::kMaxHeldBytes) {
        auto first = oldest();
        const bool own = first->first == k;
        drop(first);
        if (own) return std::nullopt;
      }
      p.chunks[f.FragIdx].emplace(f.Payload.begin(), f.Payload.end());
      p.bytes += f.Payload.size();
      held += f.Payload.size();
      ++p.have;
      return std::nullopt;
    }
    // The last missing fragment completes the message without being held.
    p.chunks[f.FragIdx].emplace(f.Payload.begin(), f.Payload.end());
    Bytes msg;
    for (const auto& c : p.chunks) msg.insert(msg.end(), c->begin(), c->end());
    drop(it);
    return msg;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef TARN_COUNT_HEAP
  const size_t heapBefore = __sanitizer_get_current_allocated_bytes();
#endif
  {
    Reassembler r = NewReassembler();
    Model m;
    const Reassembler::Clock::time_point start{};
    int64_t nowMs = 0;

    size_t pos = 0;
    while (pos + 2 <= size) {
      nowMs += int64_t(data[pos]) * 10;
      size_t n = std::min<size_t>(data[pos + 1], size - pos - 2);
      std::span<const uint8_t> dgram(data + pos + 2, n);
      pos += 2 + n;

      auto f = Decode(dgram);
      if (!f || f->Type != TypeFragment) continue;
      auto got = r.Add(*f, start + std::chrono::milliseconds(nowMs));
      auto want = m.add(*f, nowMs);

      FUZZ_CHECK(got.has_value() == want.has_value());
      if (got) {
        FUZZ_CHECK(*got == *want);
        FUZZ_CHECK(got->size() <= 255 * (kMaxDatagram - fragHdr));
      }
      FUZZ_CHECK(r.pending() <= kMaxPartials);
      FUZZ_CHECK(r.pending() == m.parts.size());
      FUZZ_CHECK(r.held() == m.held);
      FUZZ_CHECK(r.held() <= Reassembler::kMaxHeldBytes);
#ifdef TARN_COUNT_HEAP
      // The reassembler and the model hold the same fragments; beyond those
      // only bookkeeping of at most 256 partials of 255 chunk slots each.
      size_t slots = kMaxPartials * 255 * 2 * sizeof(std::optional<Bytes>);
      size_t limit = 2 * m.held + slots + kMaxPartials * 1024 + (1u << 20);
      FUZZ_CHECK(__sanitizer_get_current_allocated_bytes() - heapBefore <= limit);
#endif
    }
  }
#ifdef TARN_COUNT_HEAP
  FUZZ_CHECK(__sanitizer_get_current_allocated_bytes() <= heapBefore);
#endif
  return 0;
}
