// What the tunnel tells about its legs for the diagnostics panel: a sample of
// its counters taken once a second, the last ten minutes of samples in a ring
// that never grows, and the report the panel turns into its "/diag" answer.
//
// Counters are plain integers bumped on the tunnel's own thread; the
// once-a-second sample is the only thing other threads see, under a short
// lock.
#pragma once
#include "base/common.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::tunnel {

// One second's figures. Every count is cumulative over the run. No member
// owns memory, so a ring of them is allocated once.
struct Sample {
  int64_t t = 0;                                     // unix ms
  int64_t rttUs = 0, rttLatestUs = 0, rttVarUs = 0;  // 0 without a leg
  uint64_t packetsSent = 0, packetsLost = 0;
  uint64_t datagramsSent = 0, datagramsReceived = 0;
  uint64_t droppedQueueFull = 0, droppedTooLarge = 0, droppedReassemblyExpired = 0;
  uint64_t bulkFrames = 0;
  uint64_t bytesUp = 0, bytesDown = 0;
  bool up = false;
};

// The last N items, oldest pushed out first. Storage is fixed at
// construction; push never allocates.
template <class T, std::size_t N>
class Ring {
 public:
  static constexpr std::size_t capacity = N;

  void push(const T& v) {
    items_[(start_ + size_) % N] = v;
    if (size_ < N) {
      ++size_;
    } else {
      start_ = (start_ + 1) % N;
    }
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // i = 0 is the oldest.
  const T& operator[](std::size_t i) const { return items_[(start_ + i) % N]; }
  const T& back() const { return (*this)[size_ - 1]; }
  // The address of the storage, which never moves.
  const T* data() const { return items_.data(); }

 private:
  std::array<T, N> items_{};
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// Ten minutes at one sample a second.
inline constexpr std::size_t kHistorySamples = 600;
// Ends of legs remembered.
inline constexpr std::size_t kReconnectsKept = 20;

using History = Ring<Sample, kHistorySamples>;

struct LegEnd {
  int64_t at = 0;  // unix ms
  // The failure hint shown for that end, or why the connection moved to a
  // new local port (a reconnect that kept the leg).
  std::string reason;
};

struct FlowCount {
  int port = 0;  // the local port the flow is mirrored on
  uint64_t sent = 0, received = 0;
};

// The leg up now.
struct LegInfo {
  std::string front;  // host:port
  int protocol = 0;   // relay protocol version
  int64_t upMs = 0;
};

// Everything the tunnel reports, copied out for a reader.
struct Report {
  bool legUp = false;
  LegInfo leg;
  uint64_t legsMade = 0;
  std::vector<LegEnd> reconnects;  // oldest first, at most kReconnectsKept
  bool haveCurrent = false;
  Sample current;
  std::vector<FlowCount> flows;
  std::vector<Sample> history;  // oldest first
};

// Appends one sample as a JSON object.
void AppendSampleJSON(std::string& out, const Sample& s);

// The whole diagnostics document: the report, the launcher's version and
// platform, the time now (unix ms) and the log lines (already cleaned of
// secrets by the caller).
std::string DiagJSON(const Report& r, std::string_view version, std::string_view platform, int64_t nowMs,
                     const std::vector<std::string>& log);

}  // namespace tarn::tunnel
