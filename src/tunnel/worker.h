// One background thread for the calls the tunnel's loop must not make itself
// because they may block (a front source may fetch its document inside
// Current). Jobs run in order; the destructor waits for the running one and
// drops the rest.
#pragma once
#include "base/common.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarn::tunnel {

class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void push(std::function<void()> job);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tarn::tunnel
