// Time stamps of the idle watchdog: moments on the steady clock in
// nanoseconds, one atomic word each. Never the wall clock: a step of it (NTP,
// the player changing the time, resume from sleep) would drop a busy leg at
// once or keep a dead one for hours.
#pragma once
#include "base/common.h"

#include <chrono>
#include <cstdint>

namespace tarn::tunnel {

inline int64_t steadyNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// How often the watchdog looks at the leg.
inline constexpr std::chrono::seconds kIdleTick{5};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{60};
inline constexpr std::chrono::seconds kDefaultInitialGrace{90};

}  // namespace tarn::tunnel
