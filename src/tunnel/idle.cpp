// Dropping a leg nobody uses: game traffic stamps activity, and a watchdog
// per leg closes the leg once it is both quiet and past its grace period.
#include "base/common.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "tunnel/idle.h"
#include "tunnel/tunnel.h"

namespace tarn::tunnel {

namespace asio = boost::asio;

void Tunnel::stampActivity() { lastActivity_.store(steadyNanos(), std::memory_order_relaxed); }

std::chrono::nanoseconds Tunnel::idleTimeout() const {
  return cfg_.IdleTimeout > std::chrono::nanoseconds::zero() ? cfg_.IdleTimeout : kDefaultIdleTimeout;
}

std::chrono::nanoseconds Tunnel::initialGrace() const {
  return cfg_.InitialGrace > std::chrono::nanoseconds::zero() ? cfg_.InitialGrace : kDefaultInitialGrace;
}

awaitable<void> Tunnel::idleWatchdog(quic::Conn conn, std::shared_ptr<sessionDone> done) {
  auto next = asio::steady_timer::clock_type::now() + kIdleTick;
  while (!done->fired) {
    done->tick.expires_at(next);
    boost::system::error_code ec;
    co_await done->tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (done->fired) co_return;
    next += kIdleTick;
    const int64_t now = steadyNanos();
    const bool quiet = now - lastActivity_.load() > idleTimeout().count();
    const bool old = now - connectedAt_.load() > initialGrace().count();
    if (quiet && old) {
      idleStop_.store(1);
      logf("tunnel: idle - dropping the leg until traffic or Play");
      conn.close(0, "idle");
      co_return;
    }
  }
}

}  // namespace tarn::tunnel
