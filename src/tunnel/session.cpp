// One leg from start to end: choose the front, knock, dial, authenticate on
// the control stream, publish, then serve datagrams until the connection
// ends.
#include "base/common.h"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/hostport.h"
#include "base/log.h"
#include "tlsutil/client.h"
#include "tunnel/control_reader.h"
#include "tunnel/hint.h"
#include "tunnel/idle.h"
#include "tunnel/knock_send.h"
#include "tunnel/tunnel.h"

namespace tarn::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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

Error stoppedError() { return Error{"context canceled", ErrKind::canceled}; }

}  // namespace

std::string Tunnel::currentToken() const {
  if (cfg_.TokenSource) {
    std::string t = cfg_.TokenSource();
    if (!t.empty()) return t;
  }
  return cfg_.Token;
}

awaitable<Error> Tunnel::session() {
  // Front and pin. The source may block, so it is asked on the worker.
  std::function<std::pair<std::string, std::string>()> ask = [src = cfg_.Fronts] {
    if (auto* ps = dynamic_cast<PinSource*>(src.get())) return ps->CurrentWithPin();
    return std::pair<std::string, std::string>{src->Current(), ""};
  };
  auto choice = co_await offload<std::pair<std::string, std::string>>(std::move(ask));
  if (!choice) co_return stoppedError();
  auto [addr, pin] = std::move(*choice);
  if (pin.empty()) pin = cfg_.Pin;
  if (addr.empty() && !cfg_.Front.empty()) {
    logf("tunnel: discovery unavailable, using built-in front");
    addr = cfg_.Front;
  }
  if (addr.empty()) co_return errNoFront();

  const std::string token = currentToken();
  co_await sendKnock(addr, token);
  if (stopping_) co_return stoppedError();

  quic::Settings settings;
  settings.tokens = tokens_;
  settings.onRTT = [this](std::chrono::nanoseconds srtt) {
    if (srtt <= std::chrono::nanoseconds::zero()) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(srtt).count();
    rttMs_.store(ms < 1 ? 1 : ms);
  };
  // Named arguments only: see offload.
  boost::asio::any_io_executor ex = io_.get_executor();
  tlsutil::ClientConfig tls = tlsutil::Client(pin);
  const quic::Deadline dialBy = quic::Clock::now() + kDialLimit;
  std::stop_token stop = loopStop_.get_token();
  auto dialed = co_await quic::dial(ex, addr, std::move(tls), std::move(settings), dialBy, stop);
  if (!dialed) co_return dialed.error();
  quic::Conn conn = std::move(*dialed);
  legConn_ = conn;
  struct forget {
    quic::Conn& c;
    ~forget() { c = {}; }
  } forgetLeg{legConn_};
  if (stopping_) {
    conn.close(0, "bye");
    co_return stoppedError();
  }

  std::string cred = token.empty() ? cfg_.PSK : token;
  if (conn.alpn() == tlsutil::kALPN5) cred = cfg_.PSK;

  // Control stream and authentication; any answer is the go-ahead.
  const quic::Deadline openBy = quic::Clock::now() + kStreamLimit;
  auto opened = co_await conn.openStream(openBy);
  if (!opened) {
    conn.close(0, "bye");
    co_return opened.error();
  }
  quic::Stream stream = std::move(*opened);
  auto auth =
      encodeControl(frame::TypeAuth, std::span(reinterpret_cast<const uint8_t*>(cred.data()), cred.size()));
  if (!auth) {
    conn.close(0, "bye");
    co_return auth.error();
  }
  const quic::Deadline answerBy = quic::Clock::now() + kAuthLimit;
  if (auto st = co_await stream.write(*auth, answerBy); !st) {
    conn.close(0, "bye");
    co_return st.error();
  }
  ControlReader reader(stream);
  if (auto answer = co_await reader.next(answerBy); !answer) {
    conn.close(0, "bye");
    co_return answer.error();
  }

  legUp(addr, conn.alpn());
  setConn(conn, stream);
  logf("tunnel: connected");
  refusalLogged_ = false;

  auto done = std::make_shared<sessionDone>(io_);
  asio::co_spawn(io_, idleWatchdog(conn, done), asio::detached);
  asio::co_spawn(io_, controlReader(std::move(reader), conn), asio::detached);

  // Answers go to the game straight from the transport's read, without a
  // wake-up of this coroutine per datagram.
  conn.onDatagram([this](std::span<const uint8_t> d) { onDatagram(d); });
  Error ended = co_await conn.waitEnded(stop);
  conn.onDatagram(nullptr);

  done->fire();
  conn.close(0, "bye");
  co_return ended;
}

void Tunnel::onDatagram(std::span<const uint8_t> d) {
  auto f = frame::Decode(d);
  if (!f) return;
  if (f->Type == frame::TypeData) {
    deliver(f->Flow, f->SrcPort, f->Payload);
  } else if (f->Type == frame::TypeFragment) {
    // Swept here first (Add would do it quietly) so the expired are counted.
    const size_t before = reasm_.pending();
    reasm_.Sweep(frame::Reassembler::Clock::now());
    reasmExpired_ += before - reasm_.pending();
    auto msg = reasm_.Add(*f, frame::Reassembler::Clock::now());
    reasmHeld_.store(reasm_.held(), std::memory_order_relaxed);
    if (!sweeping_ && reasm_.pending() > 0) startSweeper();
    if (msg) deliver(f->Flow, f->SrcPort, *msg);
  }
}

// Unfinished messages expire even when no further fragment comes to sweep
// them out: while any is held, a timer sweeps once a second.
void Tunnel::startSweeper() {
  sweeping_ = true;
  asio::co_spawn(io_, reasmSweeper(), asio::detached);
}

awaitable<void> Tunnel::reasmSweeper() {
  // g++ 12 miscompiles a co_await inside a loop's condition: plain steps.
  for (;;) {
    if (reasm_.pending() == 0) break;
    const bool going = co_await sleep(kSweepEvery);
    if (!going) break;
    const size_t before = reasm_.pending();
    reasm_.Sweep(frame::Reassembler::Clock::now());
    reasmExpired_ += before - reasm_.pending();
    reasmHeld_.store(reasm_.held(), std::memory_order_relaxed);
  }
  sweeping_ = false;
}

awaitable<void> Tunnel::controlReader(ControlReader reader, quic::Conn conn) {
  for (;;) {
    auto f = co_await reader.next();
    if (!f) {
      conn.close(0, "stream read failed");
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
      if (ec == std::errc() && end == e && b != e) players_.store(n);
    }
  }
}

// Tells the front's knock listener who is about to dial. Never fails the
// leg and logs nothing: a front without a listener simply sees no knock.
awaitable<void> Tunnel::sendKnock(const std::string& addr, const std::string& token) {
  if (cfg_.KnockPort <= 0 || cfg_.KnockPort > 65535 || token.empty()) co_return;
  auto hp = splitHostPort(addr);
  if (!hp || hp->port.empty()) co_return;
  // Named arguments only: see offload.
  boost::asio::any_io_executor ex = io_.get_executor();
  std::string host = hp->host;
  const auto port = uint16_t(cfg_.KnockPort);
  std::string tok = token;
  const quic::Deadline lookupBy = quic::Clock::now() + kKnockLookupLimit;
  std::stop_token stop = loopStop_.get_token();
  if (co_await sendKnockTo(ex, host, port, tok, lookupBy, stop)) co_await sleep(kKnockPause);
}

}  // namespace tarn::tunnel
