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

  // Feeds one fragment frame received at now. Answers the whole message when
  // this fragment completed it; nothing otherwise (still incomplete, table
  // full, bad index, duplicate, zero count). The frame's payload is copied.
  std::optional<Bytes> Add(const Frame& f, Clock::time_point now);

  // Partials waiting for fragments.
  size_t pending() const { return parts.size(); }

 private:
  friend Reassembler NewReassembler();

  struct partial {
    std::vector<std::optional<Bytes>> chunks;  // an empty fragment is present
    size_t have = 0;
    size_t cnt = 0;
    Clock::time_point born;
  };

  // Drops partials older than ttl; one exactly ttl old stays.
  void sweep(Clock::time_point now);

  std::unordered_map<uint32_t, partial> parts;
  Clock::duration ttl{};
  size_t max = 0;
};

Reassembler NewReassembler();

}  // namespace tarn::frame
