// The reconnect loop: wait for demand, run legs until one is dropped for
// idleness, and after every failed leg show why, move to the next front and
// pause a second.
#include "base/common.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "tunnel/hint.h"
#include "tunnel/idle.h"
#include "tunnel/tunnel.h"

namespace tarn::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void Tunnel::Run(std::stop_token stop) {
  {
    std::lock_guard lk(runMu_);
    if (ran_) return;
    ran_ = running_ = true;
  }
  std::stop_callback onStop(stop, [this] { asio::post(io_, [this] { beginStop(); }); });
  asio::co_spawn(io_, runLoop(), [this](std::exception_ptr) { io_.stop(); });
  io_.run();
  std::lock_guard lk(runMu_);
  running_ = false;
}

// Ends every wait of the loop: the demand wait, pauses, the leg's waits
// (through loopStop_) and the leg itself.
void Tunnel::beginStop() {
  stopping_ = true;
  loopStop_.request_stop();
  demandTimer_.cancel();
  for (auto* t : sleepers_) t->cancel();
  if (legConn_) legConn_.close(0, "bye");
}

awaitable<void> Tunnel::runLoop() {
  asio::co_spawn(io_, diagTicker(), asio::detached);
  if (cfg_.AutoConnect) Connect();
  while (!stopping_) {
    if (!co_await waitDemand()) break;
    stampActivity();
    while (!stopping_) {
      idleStop_.store(0);
      Error err = co_await session();
      setConn({}, {});
      if (idleStop_.load() == 1) break;
      if (stopping_) break;
      std::string h = failureHint(err);
      logf("tunnel: {}", h);
      legEnded(h);
      setHint(std::move(h));
      std::function<bool()> rotate = [src = cfg_.Fronts] {
        src->Rotate();
        return true;
      };
      co_await offload<bool>(std::move(rotate));
      if (!co_await sleep(1s)) break;
    }
  }
}

// Takes the pending demand signal, waiting for one when none is pending.
// False when the tunnel is stopping.
awaitable<bool> Tunnel::waitDemand() {
  while (!stopping_) {
    if (demand_.exchange(false)) co_return true;
    demandTimer_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await demandTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return false;
}

// False when the tunnel began stopping during the pause.
awaitable<bool> Tunnel::sleep(std::chrono::nanoseconds d) {
  if (stopping_) co_return false;
  asio::steady_timer t(io_, d);
  sleepers_.insert(&t);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  sleepers_.erase(&t);
  co_return !stopping_;
}

namespace {

template <class T>
struct offloaded {
  explicit offloaded(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::optional<T> result;
};

}  // namespace

// Runs fn on the worker thread and resumes on the loop with its answer;
// nothing when the tunnel began stopping first.
//
// g++ 12 destroys twice a lambda temporary whose captures have destructors
// when it is made inside a co_await expression (also when it is turned into
// a std::function argument there): such a callable is a named object first.
template <class T>
awaitable<std::optional<T>> Tunnel::offload(std::function<T()> fn) {
  if (stopping_) co_return std::nullopt;
  auto st = std::make_shared<offloaded<T>>(io_);
  worker_.push([this, st, fn = std::move(fn)] {
    T r = fn();
    asio::post(io_, [st, r = std::move(r)]() mutable {
      st->result = std::move(r);
      st->wake.cancel();
    });
  });
  sleepers_.insert(&st->wake);
  boost::system::error_code ec;
  co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  sleepers_.erase(&st->wake);
  co_return std::move(st->result);
}

template awaitable<std::optional<bool>> Tunnel::offload(std::function<bool()>);
template awaitable<std::optional<std::pair<std::string, std::string>>> Tunnel::offload(
    std::function<std::pair<std::string, std::string>()>);

void Tunnel::setConn(quic::Conn conn, quic::Stream stream) {
  const bool up = bool(conn);
  if (conn_) legDown();
  conn_ = std::move(conn);
  stream_ = std::move(stream);
  if (up) {
    connectedAt_.store(steadyNanos());
    setHint({});
    for (auto* t : legWaiters_) t->cancel();
  } else {
    players_.store(0);
  }
  {
    std::lock_guard lk(waitMu_);
    connected_.store(up);
  }
  waitCv_.notify_all();
  if (OnStatus) OnStatus(up);
}

}  // namespace tarn::tunnel
