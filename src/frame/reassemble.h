// Joins fragment frames back into game datagrams. One receiving task owns a
// Reassembler; it is not locked.
#pragma once
#include "base/common.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "frame/frame.h"

namespace tarn::frame {

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  // Fragment bytes all partials together may hold. The sender decides how
  // large fragments are and how many messages it leaves unfinished, so
  // without a bound a peer could make us hold 256 × 255 datagrams of up to
  // 64 KiB each; legitimate messages are at most 64 KiB apiece.
  static constexpr size_t kMaxHeldBytes = size_t(4) << 20;

  // Feeds one fragment frame received at now. Answers the whole message when
  // this fragment completed it; nothing otherwise (still incomplete, table
  // full, bad index, duplicate, zero count). The frame's payload is copied.
  // When keeping it would go over kMaxHeldBytes, the oldest partials are
  // dropped until it fits (the fragment's own partial too, when it is the
  // oldest).
  std::optional<Bytes> Add(const Frame& f, Clock::time_point now);

  // Drops partials older than the time limit (one exactly that old stays).
  // Add does it on every call; a receiver calls it on a timer as well, so
  // that unfinished messages go even when no further fragment arrives.
  void Sweep(Clock::time_point now);

  // Partials waiting for fragments.
  size_t pending() const { return parts.size(); }
  // Fragment payload bytes they hold.
  size_t held() const { return heldBytes; }

 private:
  friend Reassembler NewReassembler();

  struct partial {
    std::vector<std::optional<Bytes>> chunks;  // an empty fragment is present
    size_t have = 0;
    size_t cnt = 0;
    size_t bytes = 0;  // payload bytes of the chunks present
    Clock::time_point born;
    uint64_t seq = 0;  // creation order, for partials born at the same time
  };
  using table = std::unordered_map<uint32_t, partial>;

  table::iterator drop(table::iterator it);
  // Looked for only when the cap is reached, so the usual path keeps no
  // order of its own.
  table::iterator oldest();

  table parts;
  uint64_t made = 0;
  size_t heldBytes = 0;
  Clock::duration ttl{};
  size_t max = 0;
};

Reassembler NewReassembler();

}  // namespace tarn::frame
