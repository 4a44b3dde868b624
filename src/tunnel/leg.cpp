// One leg from the knock to the connection's end.
#include "base/common.h"

#include "tunnel/leg.h"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hostport.h"
#include "base/log.h"
#include "tlsutil/client.h"
#include "tunnel/hint.h"
#include "tunnel/idle.h"
#include "tunnel/knock_send.h"

namespace tarn::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kDialLimit = 8s;
constexpr auto kStreamLimit = 10s;
// The auth frame and the front's answer to it: a front that takes the
// connection and never answers would otherwise hold the leg for good (our
// keep-alives keep it open) and no other front would ever be tried.
constexpr auto kAuthLimit = 10s;
// The knock's name lookup: the system's resolver may take much longer, or
// never answer; the dial then resolves the name again within its own limit.
constexpr auto kKnockLookupLimit = 2s;
constexpr auto kKnockPause = 200ms;
// How often held fragments are checked for age; they may wait 2 s.
constexpr auto kSweepEvery = 1s;

std::chrono::nanoseconds idleTimeout(const Config& c) {
  return c.IdleTimeout > std::chrono::nanoseconds::zero() ? c.IdleTimeout : kDefaultIdleTimeout;
}

std::chrono::nanoseconds initialGrace(const Config& c) {
  return c.InitialGrace > std::chrono::nanoseconds::zero() ? c.InitialGrace : kDefaultInitialGrace;
}

}  // namespace

// What serve waits on: the connection's end, the control reader's end, and
// the watchdog's and the sweeper's times, all on one timer. Shared with the
// completion handlers of the tasks serve starts, which touch nothing else.
struct Leg::serving {
  explicit serving(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool ended = false;  // the connection ended (or the tunnel stopped)
  Error why;
  bool readerDone = false;
  std::optional<SteadyClock::time_point> sweepAt;  // while fragments are held
};

Leg::Leg(LegDeps deps, std::string front, int64_t budget)
    : deps_(std::move(deps)), front_(std::move(front)), budget_(budget) {
  sendFn_ = [this](frame::Bytes b) { return sendDatagram(std::move(b)); };
}

Leg::~Leg() {
  if (!conn_) return;
  conn_.onDatagram(nullptr);
  conn_.close(0, "bye");
  deps_.figures->reassemblyHeld.store(0, std::memory_order_relaxed);
}

awaitable<Status> Leg::open(std::string pin, std::string token, std::chrono::nanoseconds answerWithin) {
  const Config& cfg = *deps_.cfg;
  pin_ = pin;
  co_await knock(token);
  if (deps_.stop.stop_requested()) co_return fail(tunnelStopped());

  quic::Settings settings;
  settings.tokens = deps_.tokens;
  settings.answerWithin = answerWithin;
  settings.onRTT = [f = deps_.figures](std::chrono::nanoseconds srtt) {
    if (srtt <= std::chrono::nanoseconds::zero()) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(srtt).count();
    f->rttMs.store(ms < 1 ? 1 : ms);
  };
  // g++ 12 destroys twice a temporary with a destructor made inside a
  // co_await expression: named arguments only.
  asio::any_io_executor ex = deps_.ex;
  tlsutil::ClientConfig tls = tlsutil::Client(pin);
  const quic::Deadline dialBy = quic::Clock::now() + kDialLimit;
  std::stop_token stop = deps_.stop;
  auto dialed = co_await quic::dial(ex, front_, std::move(tls), std::move(settings), dialBy, stop);
  if (!dialed) co_return fail(dialed.error());
  conn_ = std::move(*dialed);
  // The stream open and the auth answer wait without a stop signal of
  // their own: a stop ends them by ending the connection.
  onStop_.emplace(deps_.stop, [c = conn_]() mutable { c.close(0, "bye"); });
  if (deps_.stop.stop_requested()) co_return fail(tunnelStopped());

  std::string cred = token.empty() ? cfg.PSK : token;
  if (conn_.alpn() == tlsutil::kALPN5) cred = cfg.PSK;

  const quic::Deadline openBy = quic::Clock::now() + kStreamLimit;
  auto opened = co_await conn_.openStream(openBy);
  if (!opened) co_return fail(opened.error());
  control_ = std::move(*opened);
  auto auth =
      encodeControl(frame::TypeAuth, std::span(reinterpret_cast<const uint8_t*>(cred.data()), cred.size()));
  if (!auth) co_return fail(auth.error());
  const quic::Deadline answerBy = quic::Clock::now() + kAuthLimit;
  if (auto st = co_await control_.write(*auth, answerBy); !st) co_return fail(st.error());
  ControlReader reader(control_);
  if (auto answer = co_await reader.next(answerBy); !answer) co_return fail(answer.error());
  reader_.emplace(std::move(reader));
  co_return Status{};
}

// Tells the front's knock listener who is about to dial. Never fails the
// leg and logs nothing: a front without a listener simply sees no knock.
awaitable<void> Leg::knock(const std::string& token) {
  const int port = deps_.cfg->KnockPort;
  if (port <= 0 || port > 65535 || token.empty()) co_return;
  auto hp = splitHostPort(front_);
  if (!hp || hp->port.empty()) co_return;
  asio::any_io_executor ex = deps_.ex;
  std::string host = hp->host;
  std::string tok = token;
  const quic::Deadline lookupBy = quic::Clock::now() + kKnockLookupLimit;
  std::stop_token stop = deps_.stop;
  if (!co_await sendKnockTo(ex, host, uint16_t(port), tok, lookupBy, stop)) co_return;
  asio::steady_timer pause(deps_.ex, kKnockPause);
  boost::system::error_code ec;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<Error> Leg::serve() {
  upSince_ = SteadyClock::now();
  refusalLogged_ = false;
  auto s = std::make_shared<serving>(deps_.ex);
  serving_ = s;
  asio::co_spawn(deps_.ex, conn_.waitEnded(deps_.stop), [s](std::exception_ptr, Error why) {
    s->ended = true;
    s->why = std::move(why);
    s->wake.cancel();
  });
  asio::co_spawn(deps_.ex, readControl(std::move(*reader_)), [s](std::exception_ptr) {
    s->readerDone = true;
    s->wake.cancel();
  });
  reader_.reset();
  // Answers go to the game straight from the transport's read, without a
  // wake-up of this coroutine per datagram.
  conn_.onDatagram([this](std::span<const uint8_t> d) { onDatagram(d); });

  // The watchdog looks every 5 s; it keeps looking while the control
  // reader finishes, which it does as soon as the connection has ended.
  auto tick = SteadyClock::now() + kIdleTick;
  auto pathAt = SteadyClock::now();
  while (!s->ended || !s->readerDone) {
    const auto now = SteadyClock::now();
    if (!s->ended && now >= pathAt) pathAt = watchPath(now);
    if (!s->ended && !droppedIdle_ && now >= tick) {
      tick += kIdleTick;
      if (idle()) {
        droppedIdle_ = true;
        logf("tunnel: idle - dropping the leg until traffic or Play");
        conn_.close(0, "idle");
      }
    }
    if (s->sweepAt && now >= *s->sweepAt) sweep();
    auto wakeAt = s->ended ? SteadyClock::time_point::max() : std::min(tick, pathAt);
    if (s->sweepAt) wakeAt = std::min(wakeAt, *s->sweepAt);
    s->wake.expires_at(wakeAt);
    boost::system::error_code ec;
    co_await s->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  conn_.onDatagram(nullptr);
  serving_.reset();
  co_return s->why;
}

SteadyClock::time_point Leg::watchPath(SteadyClock::time_point now) {
  const quic::PathActivity a = conn_.pathActivity();
  // What was read just now may have ended it.
  if (conn_.ended()) return SteadyClock::time_point::max();
  PathWatch::Verdict v = pathWatch_.check(now, {a.lastHeard, a.waitingSince, a.pto});
  if (v.act == PathWatch::Act::move) {
    // A NAT that lost or replaced our mapping gets a new one from a new
    // port; a front that validates paths follows. One that takes no
    // migrating clients is given up at once.
    if (auto moved = conn_.migrate(); moved) {
      logf("tunnel: {}", kPathMoved);
      if (deps_.onMoved) deps_.onMoved(std::string(kPathMoved));
    } else {
      v = pathWatch_.cannotMove();
    }
  }
  if (v.act == PathWatch::Act::abandon) {
    pathDead_ = true;
    conn_.close(0, "path silent");
  }
  return v.lookAgain;
}

bool Leg::idle() const {
  const auto now = SteadyClock::now();
  const std::chrono::nanoseconds quiet(steadyNanos() - deps_.figures->lastActivity.load());
  return quiet > idleTimeout(*deps_.cfg) && now - upSince_ > initialGrace(*deps_.cfg);
}

awaitable<void> Leg::readControl(ControlReader reader) {
  for (;;) {
    auto f = co_await reader.next();
    if (!f) {
      conn_.close(0, "stream read failed");
      co_return;
    }
    const auto& p = f->Payload;
    if (f->Type == frame::TypeData) {
      if (p.size() < 3) continue;
      deliver(p[0], uint16_t(p[1] << 8 | p[2]), std::span(p).subspan(3));
    } else if (f->Type == frame::TypeCount) {
      int64_t n = 0;
      const char* b = reinterpret_cast<const char*>(p.data());
      const char* e = b + p.size();
      // A leading plus sign is allowed, as in any decimal integer text.
      if (b != e && *b == '+' && e - b > 1 && b[1] != '-' && b[1] != '+') ++b;
      auto [end, ec] = std::from_chars(b, e, n);
      if (ec == std::errc() && end == e && b != e) deps_.figures->players.store(n);
    }
  }
}

void Leg::onDatagram(std::span<const uint8_t> d) {
  auto f = frame::Decode(d);
  if (!f) return;
  if (f->Type == frame::TypeData) {
    deliver(f->Flow, f->SrcPort, f->Payload);
  } else if (f->Type == frame::TypeFragment) {
    // Swept here first (Add would do it quietly) so the expired are counted.
    sweep();
    auto msg = reasm_.Add(*f, frame::Reassembler::Clock::now());
    deps_.figures->reassemblyHeld.store(reasm_.held(), std::memory_order_relaxed);
    // Unfinished messages expire even when no further fragment comes to
    // sweep them out: while any is held, serve sweeps once a second.
    if (serving_ && !serving_->sweepAt && reasm_.pending() > 0) {
      serving_->sweepAt = SteadyClock::now() + kSweepEvery;
      serving_->wake.cancel();
    }
    if (msg) deliver(f->Flow, f->SrcPort, *msg);
  }
}

void Leg::sweep() {
  const size_t before = reasm_.pending();
  reasm_.Sweep(frame::Reassembler::Clock::now());
  deps_.figures->reassemblyExpired += before - reasm_.pending();
  deps_.figures->reassemblyHeld.store(reasm_.held(), std::memory_order_relaxed);
  if (serving_ && serving_->sweepAt) {
    if (reasm_.pending() == 0) {
      serving_->sweepAt.reset();
    } else if (SteadyClock::now() >= *serving_->sweepAt) {
      serving_->sweepAt = SteadyClock::now() + kSweepEvery;
    }
  }
}

void Leg::deliver(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (deps_.deliver(flow, srcPort, payload) != Delivery::refused || refusalLogged_) return;
  refusalLogged_ = true;
  logf("tunnel: not delivering to local port {} on flow {}: no game has sent from it", srcPort, int(flow));
}

bool Leg::send(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (budget_.load(std::memory_order_relaxed) < int64_t(payload.size()) + 4 && control_) return false;
  const uint16_t id = ++msgID_;
  // A lost datagram is as on any UDP path: the outcome is not looked at.
  (void)frame::SendPayload(flow, srcPort, id, payload, budget_, sendFn_);
  return true;
}

frame::SendResult Leg::sendDatagram(frame::Bytes b) {
  auto st = conn_.sendDatagram(b);
  if (st) return {};
  const Error& e = st.error();
  if (e.is(ErrKind::too_large) && e.code > 0) {
    logf("tunnel: datagram budget shrink -> {}", e.code);
    return {int64_t(e.code), std::nullopt};
  }
  if (e.is(ErrKind::too_large)) ++deps_.figures->tooLargeOurs;
  return {0, e};
}

awaitable<void> Leg::sendBulk(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  // Copies: the leg may end while the write waits.
  quic::Conn conn = conn_;
  quic::Stream stream = control_;
  auto bulk = encodeBulk(flow, srcPort, payload);
  if (!bulk) co_return;
  ++deps_.figures->bulkFrames;
  // The stream takes the whole frame at once, so frames of several flows
  // never interleave on it.
  auto st = co_await stream.write(*bulk);
  if (!st) conn.close(0, "bulk write failed");
}

}  // namespace tarn::tunnel
