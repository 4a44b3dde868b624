// Every figure the tunnel keeps, declared once. The atomics are read by any
// thread; the plain counters are bumped on the tunnel's loop only and reach
// other threads through the once-a-second sample (diag_sample.cpp).
#pragma once
#include "base/common.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quic/conn.h"
#include "tunnel/diag.h"
#include "tunnel/idle.h"

namespace tarn::tunnel {

struct Figures {
  // Game traffic passed: keeps the leg from being dropped as idle.
  void stampActivity() { lastActivity.store(steadyNanos(), std::memory_order_relaxed); }

  // Read by any thread.
  std::atomic<int64_t> rttMs{0};          // latest smoothed RTT in ms, kept across legs
  std::atomic<int64_t> players{0};        // the front's last count; 0 without a leg
  std::atomic<int64_t> lastActivity{0};   // steady-clock ns of the last game traffic
  std::atomic<uint64_t> refused{0};       // answers for ports no game sent from
  std::atomic<size_t> reassemblyHeld{0};  // fragment bytes of unfinished messages

  // The loop's own, counted where the traffic passes.
  std::vector<FlowCount> flows;         // per flow: datagrams each way (flows.cpp)
  uint64_t datagramsSent = 0;           // game datagrams towards the front (flows.cpp)
  uint64_t datagramsReceived = 0;       // answers handed to games (flows.cpp)
  uint64_t bytesUp = 0, bytesDown = 0;  // their payload bytes (flows.cpp)
  uint64_t bulkFrames = 0;              // game datagrams sent as bulk frames (leg.cpp)
  uint64_t tooLargeOurs = 0;            // datagrams our transport refused as too large (leg.cpp)
  uint64_t reassemblyExpired = 0;       // unfinished messages given up (leg.cpp)
  uint64_t legsMade = 0;                // legs authenticated (diag_sample.cpp)
  quic::ConnStats pastLegs;             // transport counts of the legs that ended (diag_sample.cpp)
};

}  // namespace tarn::tunnel
