// The launcher's one stop context: every background loop ends on it. It is
// cancelled by stop(), by the interrupt signal and by the termination signal
// (on Windows: Ctrl-C, Ctrl-Break and the console's close, log-off and
// shut-down events).
#pragma once
#include <stop_token>

namespace tarn::app {

// Keeps the interrupt and termination signals from every thread so that
// only the stop context's watcher receives them. Must run first in main,
// before any thread exists: threads inherit the mask, and a thread without
// it would let the signal end the process on the spot. A signal that
// arrives before the stop context exists waits and cancels it at once.
// Programs the launcher starts get the default mask back (platform layer).
void holdStopSignals();

class StopContext {
 public:
  // Starts watching the signals. One per process.
  StopContext();
  StopContext(const StopContext&) = delete;
  StopContext& operator=(const StopContext&) = delete;

  std::stop_token token() const { return src_.get_token(); }
  // Cancels the context; harmless when it already is.
  void stop() { src_.request_stop(); }
  // Blocks the calling thread until the context is cancelled.
  void wait() const;

 private:
  std::stop_source src_;
};

}  // namespace tarn::app
