// The launcher's one stop context: every background loop ends on it. It is
// cancelled by stop(), by the interrupt signal and by the termination signal
// (on Windows: the console's control events, a close request such as
// "taskkill" without /F, and the end of the session).
#pragma once
#include <stop_token>

namespace tarn::app {

// Takes the interrupt and termination signals over for the stop context.
// Must run first in main: a signal that arrives before the stop context
// exists waits and cancels it at once. Programs the launcher starts get the
// default handling back (platform layer).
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
