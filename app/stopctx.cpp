#include "app/stopctx.h"

#include <condition_variable>
#include <mutex>

#include "platform/stop.h"

namespace tarn::app {

void holdStopSignals() { platform::holdStopRequests(); }

StopContext::StopContext() {
  // Later requests (a second Ctrl-C while shutting down) are harmless: the
  // shutdown is bounded anyway.
  platform::watchStopRequests([src = src_]() mutable { src.request_stop(); });
}

void StopContext::wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, src_.get_token(), [] { return false; });
}

}  // namespace tarn::app
