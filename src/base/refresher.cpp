#include "base/refresher.h"

#include <algorithm>

namespace tarn {

Refresher::Refresher(Job job, Report report, Backoff backoff)
    : job_(std::move(job)),
      report_(std::move(report)),
      backoff_(backoff),
      now_([] { return std::chrono::steady_clock::now(); }) {}

Refresher::~Refresher() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void Refresher::SetClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Refresher::request() {
  std::lock_guard lock(mu_);
  if (wanted_ || running_) return;
  if (failures_ > 0 && now_() < retryAt_) return;
  wanted_ = true;
  // The thread exists only once something was asked for: a source nobody
  // reads costs nothing.
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  wake_.notify_all();
}

void Refresher::requestNow() {
  {
    std::lock_guard lock(mu_);
    failures_ = 0;
  }
  request();
}

void Refresher::settle() {
  std::unique_lock lock(mu_);
  wake_.wait(lock, [this] { return !wanted_ && !running_; });
}

void Refresher::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, stop, [this] { return wanted_; });
    if (stop.stop_requested()) break;
    wanted_ = false;
    running_ = true;
    lock.unlock();
    Status got = job_(stop);
    lock.lock();
    if (stop.stop_requested()) break;  // cut short on purpose: no failure
    if (got) {
      failures_ = 0;
    } else {
      ++failures_;
      // first, 2 x first, 4 x first ... up to most.
      auto pause = backoff_.first;
      for (int i = 1; i < failures_ && pause < backoff_.most; ++i) pause *= 2;
      pause = std::min(pause, backoff_.most);
      retryAt_ = now_() + pause;
      if (report_) {
        lock.unlock();
        report_(got.error(), pause);
        lock.lock();
      }
    }
    running_ = false;
    wake_.notify_all();
  }
  wanted_ = false;
  running_ = false;
  wake_.notify_all();
}

}  // namespace tarn
