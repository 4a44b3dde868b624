// The holder shared between the native window and the control panel: the
// panel's window routes act on whatever window is running right now, and on
// nothing at all when none is.
#pragma once
#include <memory>
#include <mutex>

namespace tarn::window {

// The operations a live window offers. Implementations must be safe to call
// from any thread: requests arrive on the control panel's threads.
struct controlImpl {
  virtual ~controlImpl() = default;
  virtual void Close() = 0;
  virtual void Drag() = 0;
  virtual void Minimize() = 0;
};

// Its zero state (no window) is ready to use. The lock guards only the
// pointer and is never held while a window operation runs, so a slow
// operation can never block the window's own set.
class Controls {
 public:
  // Whether a native window is running.
  bool Active() const { return get() != nullptr; }

  // Act on the running window; do nothing when none runs.
  void Minimize() {
    if (auto impl = get()) impl->Minimize();
  }
  void Close() {
    if (auto impl = get()) impl->Close();
  }
  void Drag() {
    if (auto impl = get()) impl->Drag();
  }

  // Used by the window while its message loop runs (nullptr once it ends).
  void set(std::shared_ptr<controlImpl> impl) {
    std::lock_guard lock(mu_);
    impl_ = std::move(impl);
  }
  std::shared_ptr<controlImpl> get() const {
    std::lock_guard lock(mu_);
    return impl_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<controlImpl> impl_;
};

}  // namespace tarn::window
