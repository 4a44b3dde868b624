#include "base/periodic.h"

#include <condition_variable>
#include <mutex>

namespace tarn {

void runPeriodic(std::stop_token stop, std::chrono::steady_clock::duration period,
                 const std::function<void()>& tick) {
  using clock = std::chrono::steady_clock;
  std::mutex waitMu;
  std::condition_variable_any wake;

  tick();
  auto next = clock::now() + period;  // the schedule starts after the first tick
  for (;;) {
    {
      std::unique_lock lk(waitMu);
      wake.wait_until(lk, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    tick();
    next += period;
    auto now = clock::now();
    while (next + period <= now) next += period;
  }
}

}  // namespace tarn
