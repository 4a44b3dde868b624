// Run's order of events is the same on every host: make the window, give the
// control panel its operations, watch the stop signal while the loop runs,
// and clean up in the reverse order (watcher, controls, window).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "window/host.h"
#include "window/window.h"

namespace tarn::window {
namespace {

// Ends the loop when stop fires, also when it fired before the loop began:
// the host keeps the request until its loop runs. Destroying the watcher
// raises the done signal and waits for its thread, so it never touches a
// window that is being destroyed.
class Watcher {
 public:
  Watcher(std::stop_token stop, host::Window& w)
      : thread_([this, stop, &w] {
          bool stopped = false;
          {
            std::unique_lock lock(mu_);
            stopped = !cv_.wait(lock, stop, [this] { return done_; });
          }
          if (stopped) host::terminate(w);
        }) {}
  ~Watcher() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

// Empties the Controls when Run leaves, whichever way it leaves.
struct ControlsReset {
  Controls* ctl;
  ~ControlsReset() {
    if (ctl) ctl->set(nullptr);
  }
};

}  // namespace

Status Run(std::stop_token stop, Controls* ctl, const Options& o) {
  std::string why;
  host::Handle w = host::create(o, why);
  if (!w) return fail(why.empty() ? std::string(kCreateFailed) : std::string(kCreateFailed) + ": " + why);

  host::prepare(*w, o);
  host::navigate(*w, navigationURL(o.URL));

  // Destroyed in reverse order: the watcher first, then the Controls
  // emptied, and the window (w) last.
  if (ctl) ctl->set(host::controls(*w));
  ControlsReset reset{ctl};
  Watcher watcher(stop, *w);

  host::loop(*w);
  return {};
}

}  // namespace tarn::window
