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
#include "tunnel/leg.h"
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

// Ends every wait of the loop: the demand wait, pauses, and through
// loopStop_ the leg's waits and the leg itself.
void Tunnel::beginStop() {
  stopping_ = true;
  loopStop_.request_stop();
  demandTimer_.cancel();
  for (auto* t : sleepers_) t->cancel();
}

awaitable<void> Tunnel::runLoop() {
  asio::co_spawn(io_, diagTicker(), asio::detached);
  if (cfg_.AutoConnect) Connect();
  while (!stopping_) {
    if (!co_await waitDemand()) break;
    stampActivity();
    while (!stopping_) {
      Error err = co_await runLeg();
      // After every attempt, also one that never got connected.
      if (OnStatus) OnStatus(false);
      if (lastDroppedIdle_) break;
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

std::string Tunnel::currentToken() const {
  if (cfg_.TokenSource) {
    std::string t = cfg_.TokenSource();
    if (!t.empty()) return t;
  }
  return cfg_.Token;
}

// Chooses the front, dials a leg to it, and serves the leg once it is
// authenticated; the error that ended it.
awaitable<Error> Tunnel::runLeg() {
  lastDroppedIdle_ = false;
  // Front and pin. The source may block, so it is asked on the worker.
  std::function<std::pair<std::string, std::string>()> ask = [src = cfg_.Fronts] {
    if (auto* ps = dynamic_cast<PinSource*>(src.get())) return ps->CurrentWithPin();
    return std::pair<std::string, std::string>{src->Current(), ""};
  };
  auto choice = co_await offload<std::pair<std::string, std::string>>(std::move(ask));
  if (!choice) co_return Error{"tunnel stopped", ErrKind::canceled};
  auto [addr, pin] = std::move(*choice);
  if (pin.empty()) pin = cfg_.Pin;
  if (addr.empty() && !cfg_.Front.empty()) {
    logf("tunnel: discovery unavailable, using built-in front");
    addr = cfg_.Front;
  }
  if (addr.empty()) co_return errNoFront();

  LegDeps deps{io_.get_executor(),
               &cfg_,
               tokens_,
               &figures_,
               [this](uint8_t flow, uint16_t srcPort, std::span<const uint8_t> p) {
                 return deliver(flow, srcPort, p);
               },
               loopStop_.get_token()};
  candidate_ = std::make_unique<Leg>(std::move(deps), addr, budget_);
  Status opened = co_await candidate_->open(pin, currentToken());
  if (!opened) {
    candidate_.reset();
    co_return opened.error();
  }
  publish();
  logf("tunnel: connected");
  Error ended = co_await leg_->serve();
  unpublish();
  co_return ended;
}

void Tunnel::publish() {
  leg_ = std::move(candidate_);
  legUp(leg_->front(), leg_->conn().alpn());
  connectedAt_.store(steadyNanos());
  setHint({});
  for (auto* t : legWaiters_) t->cancel();
  {
    std::lock_guard lk(waitMu_);
    connected_.store(true);
  }
  waitCv_.notify_all();
  if (OnStatus) OnStatus(true);
}

void Tunnel::unpublish() {
  legDown(*leg_);
  budget_ = leg_->budget();
  lastDroppedIdle_ = leg_->droppedIdle();
  leg_.reset();
  figures_.players.store(0);
  {
    std::lock_guard lk(waitMu_);
    connected_.store(false);
  }
  waitCv_.notify_all();
}

}  // namespace tarn::tunnel
