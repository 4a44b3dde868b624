// A background refresh for a cached document: whoever reads the cache asks
// for a refresh and goes on at once with what is held; the fetch runs on a
// thread of the refresher's own, one at a time, and after a failure the next
// one waits out a back-off that doubles with each failure in a row.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace tarn {

class Refresher {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // One refresh. The stop token ends it (the refresher is going away); it
  // must then return within about a second.
  using Job = std::function<Status(std::stop_token)>;
  // Told about each failure with the pause before the next attempt may
  // start: once per back-off step.
  using Report = std::function<void(const Error& err, std::chrono::seconds retryIn)>;

  struct Backoff {
    std::chrono::seconds first{5};
    std::chrono::seconds most{300};
  };

  Refresher(Job job, Report report, Backoff backoff);
  ~Refresher();  // stops a refresh under way and waits for it
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Asks for a refresh and returns at once. Nothing happens while one is
  // asked for or under way, or while the back-off after a failure lasts.
  void request();
  // The same, but past any back-off: what failed may succeed now (the
  // player signed in since).
  void requestNow();

  // Waits until no refresh is asked for or under way (tests, and callers
  // that prefer a fresh answer and can afford the wait).
  void settle();

  // Test seam: the clock the back-off is measured on.
  void SetClock(Clock now);

 private:
  void loop(std::stop_token stop);

  const Job job_;
  const Report report_;
  const Backoff backoff_;

  std::mutex mu_;  // guards the fields below; never held during a refresh
  std::condition_variable_any wake_;
  Clock now_;
  bool wanted_ = false;                              // asked for, not yet started
  bool running_ = false;                             // under way
  int failures_ = 0;                                 // failures in a row
  std::chrono::steady_clock::time_point retryAt_{};  // no attempt before this after a failure
  std::jthread worker_;                              // started by the first request
};

}  // namespace tarn
