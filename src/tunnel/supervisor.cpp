// The reconnect loop: wait for demand, run legs until one is dropped for
// idleness, and after every failed leg show why, move to the next front and
// pause a second.
#include "base/common.h"

#include "tunnel/supervisor.h"

#include <algorithm>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "tunnel/hint.h"
#include "tunnel/idle.h"

namespace tarn::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kSampleEvery = 1s;
// A dial replacing a leg whose path went silent that hears nothing from
// the front within this (after its knock) is made afresh: the path may be
// back by then, and a dial's own retransmissions wait 1 s, then 2 s, 4 s...
// The front answers a first packet within a round trip: twice the last
// leg's round trip, when that is longer, leaves room for a slower path.
constexpr auto kReplaceAnswerWithin = 300ms;
// For how long dials that hear nothing are made afresh, without a pause and
// without moving to another front: the transport's idle timeout, the span
// after which a silent leg would have ended anyway.
constexpr auto kReplaceFor = 30s;

}  // namespace

Supervisor::Supervisor(asio::io_context& io, const Config& cfg, Figures& figures, Sampler& sampler,
                       Worker& worker, DeliverFn deliver)
    : io_(io),
      cfg_(cfg),
      figures_(figures),
      sampler_(sampler),
      worker_(worker),
      deliver_(std::move(deliver)),
      budget_(frame::DefaultBudget),
      demandTimer_(io) {}

Supervisor::~Supervisor() = default;

// Ends every wait of the loop: the demand wait, pauses, and through
// loopStop_ the leg's waits and the leg itself.
void Supervisor::stop() {
  stopping_ = true;
  loopStop_.request_stop();
  demandTimer_.cancel();
  for (auto* t : sleepers_) t->cancel();
}

asio::awaitable<void> Supervisor::run() {
  asio::co_spawn(io_, sampleTicker(), asio::detached);
  if (cfg_.AutoConnect) demand();
  while (!stopping_) {
    if (!co_await waitDemand()) break;
    figures_.stampActivity();
    while (!stopping_) {
      Error err = co_await runLeg();
      // After every attempt, also one that never got connected.
      if (onStatus) onStatus(false);
      if (lastDroppedIdle_) break;
      if (stopping_) break;
      if (lastPathDead_) {
        // Given up for silence: a new leg to the same front at once, no
        // discovery, no pause, no other front.
        std::string h(kHintPathSilent);
        logf("tunnel: {}", h);
        sampler_.legEnded(h);
        setHint(std::move(h));
        continue;
      }
      // A replacement dial that heard nothing: again at once, as long as
      // the path may yet come back.
      if (replace_ && err.is(ErrKind::deadline) && std::chrono::steady_clock::now() < replace_->until)
        continue;
      replace_.reset();
      std::string h = failureHint(err);
      logf("tunnel: {}", h);
      sampler_.legEnded(h);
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

void Supervisor::demand() {
  if (demand_.exchange(true)) return;
  asio::post(io_, [this] { demandTimer_.cancel(); });
}

// Takes the pending demand signal, waiting for one when none is pending.
// False when the tunnel is stopping.
asio::awaitable<bool> Supervisor::waitDemand() {
  while (!stopping_) {
    if (demand_.exchange(false)) co_return true;
    demandTimer_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await demandTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return false;
}

// False when the tunnel began stopping during the pause.
asio::awaitable<bool> Supervisor::sleep(std::chrono::nanoseconds d) {
  if (stopping_) co_return false;
  asio::steady_timer t(io_, d);
  sleepers_.insert(&t);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  sleepers_.erase(&t);
  co_return !stopping_;
}

asio::awaitable<void> Supervisor::sampleTicker() {
  // g++ 12 miscompiles a co_await inside a loop's condition: plain steps.
  for (;;) {
    sampler_.take(leg_.get());
    const bool going = co_await sleep(kSampleEvery);
    if (!going) break;
  }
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
asio::awaitable<std::optional<T>> Supervisor::offload(std::function<T()> fn) {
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

std::string Supervisor::currentToken() const {
  if (cfg_.TokenSource) {
    std::string t = cfg_.TokenSource();
    if (!t.empty()) return t;
  }
  return cfg_.Token;
}

// The front and its pin. The source may block, so it is asked on the
// worker. Nothing when the tunnel stopped meanwhile.
asio::awaitable<std::optional<std::pair<std::string, std::string>>> Supervisor::chooseFront() {
  using Choice = std::pair<std::string, std::string>;
  std::function<Choice()> ask = [src = cfg_.Fronts] {
    if (auto* ps = dynamic_cast<PinSource*>(src.get())) return ps->CurrentWithPin();
    return Choice{src->Current(), ""};
  };
  co_return co_await offload<Choice>(std::move(ask));
}

// Chooses the front, dials a leg to it, and serves the leg once it is
// authenticated; the error that ended it.
asio::awaitable<Error> Supervisor::runLeg() {
  lastDroppedIdle_ = false;
  lastPathDead_ = false;
  std::string addr, pin;
  std::chrono::nanoseconds answerWithin{0};
  if (replace_) {
    addr = replace_->front;
    pin = replace_->pin;
    answerWithin = replace_->answerWithin;
  } else {
    auto choice = co_await chooseFront();
    if (!choice) co_return tunnelStopped();
    std::tie(addr, pin) = std::move(*choice);
    if (pin.empty()) pin = cfg_.Pin;
    if (addr.empty() && !cfg_.Front.empty()) {
      logf("tunnel: discovery unavailable, using built-in front");
      addr = cfg_.Front;
    }
    if (addr.empty()) co_return errNoFront();
  }

  LegDeps deps{io_.get_executor(), &cfg_, tokens_, &figures_, deliver_, loopStop_.get_token()};
  deps.onMoved = [this](const std::string& reason) { sampler_.legEnded(reason); };
  candidate_ = std::make_unique<Leg>(std::move(deps), addr, budget_);
  Status opened = co_await candidate_->open(pin, currentToken(), answerWithin);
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

void Supervisor::publish() {
  sampler_.legUp(*candidate_);
  leg_ = std::move(candidate_);
  replace_.reset();
  connectedAt_.store(steadyNanos());
  setHint({});
  for (auto* t : legWaiters_) t->cancel();
  {
    std::lock_guard lk(waitMu_);
    connected_.store(true);
  }
  waitCv_.notify_all();
  if (onStatus) onStatus(true);
}

void Supervisor::unpublish() {
  sampler_.legDown(*leg_);
  budget_ = leg_->budget();
  lastDroppedIdle_ = leg_->droppedIdle();
  lastPathDead_ = leg_->pathDead();
  if (lastPathDead_) {
    const auto rtt = leg_->conn().stats().smoothedRTT;
    replace_ = Replacement{leg_->front(), leg_->pin(),
                           std::max<std::chrono::nanoseconds>(kReplaceAnswerWithin, 2 * rtt),
                           std::chrono::steady_clock::now() + kReplaceFor};
  }
  batch_.reset();
  leg_.reset();
  figures_.players.store(0);
  {
    std::lock_guard lk(waitMu_);
    connected_.store(false);
  }
  waitCv_.notify_all();
}

Status Supervisor::waitConnected(std::stop_token stop, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(waitMu_);
  for (;;) {
    if (connected()) return {};
    if (stop.stop_requested()) return fail("stopped while waiting for a leg", ErrKind::canceled);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      std::string h = hint();
      if (h.empty()) return fail(std::string(kStillConnecting));
      return fail(std::move(h));
    }
    // publish wakes us at once; the period only bounds a missed wake.
    waitCv_.wait_until(lk, stop, std::min(deadline, now + 100ms), [this] { return connected(); });
  }
}

void Supervisor::setHint(std::string h) {
  std::lock_guard lk(hintMu_);
  lastHint_ = std::move(h);
}

std::string Supervisor::hint() const {
  std::lock_guard lk(hintMu_);
  return lastHint_;
}

void Supervisor::beginBatch() {
  if (leg_ && !batch_) batch_.emplace(leg_->groupSends());
}

void Supervisor::endBatch() { batch_.reset(); }

Uplink::Taken Supervisor::send(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (!leg_) {
    demand();
    return Taken::noLeg;
  }
  return leg_->send(flow, srcPort, payload) ? Taken::datagram : Taken::bulk;
}

asio::awaitable<void> Supervisor::sendBulk(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (leg_) co_await leg_->sendBulk(flow, srcPort, payload);
}

}  // namespace tarn::tunnel
