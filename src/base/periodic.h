#pragma once
#include <chrono>
#include <functional>
#include <stop_token>

namespace tarn {

// Runs tick at once, then once per period until stop is requested. Periods
// that pass during a slow tick are not made up: they collapse into the one
// due now. Returns promptly when stop is requested between ticks.
void runPeriodic(std::stop_token stop, std::chrono::steady_clock::duration period,
                 const std::function<void()>& tick);

}  // namespace tarn
