// Coroutines parked on the connection's loop until its state changes:
// notify() wakes every one of them and each re-checks what it waits for.
// A wait also ends at its deadline or when its stop token fires (from any
// thread: the stop is carried over to the loop before it touches a timer).
#pragma once
#include "base/common.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <stop_token>

namespace tarn::quic {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class Waiters {
 public:
  enum class Wake { notified, deadline, stopped };

  boost::asio::awaitable<Wake> wait(Deadline deadline, std::stop_token stop = {}) {
    namespace asio = boost::asio;
    if (stop.stop_requested()) co_return Wake::stopped;
    if (deadline <= Clock::now()) co_return Wake::deadline;
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    auto it = timers_.insert(timers_.end(), timer.get());
    std::stop_callback onStop(stop, [ex, weak = std::weak_ptr(timer)] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timers_.erase(it);
    if (stop.stop_requested()) co_return Wake::stopped;
    if (!ec) co_return Wake::deadline;
    co_return Wake::notified;
  }

  void notify() {
    for (auto* t : timers_) t->cancel();
  }

 private:
  std::list<boost::asio::steady_timer*> timers_;
};

}  // namespace tarn::quic
