// Dialling: resolve the front's address, start a connection from a fresh
// UDP socket, wait for the handshake.
#include "quic/conn_impl.h"
#include "quic/resolve.h"

#include "base/hostport.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <charconv>

namespace tarn::quic {

namespace asio = boost::asio;
using asio::ip::udp;

std::shared_ptr<TokenStore> newTokenStore() { return std::make_shared<TokenStore>(4, 4); }

namespace {

struct Endpoint {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// A host is required; an IPv6 literal needs its brackets.
Result<Endpoint> splitAddress(const std::string& address) {
  auto bad = [&] { return fail(fmt::format("quic: bad address \"{}\"", address)); };
  auto hp = splitHostPort(address);
  if (!hp || hp->host.empty()) return bad();
  const std::string& port = hp->port;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
    return bad();
  return Endpoint{hp->host, static_cast<uint16_t>(v)};
}

Error deadlineError(std::string_view what) {
  return Error{fmt::format("quic: {}: deadline exceeded", what), ErrKind::deadline};
}
Error noAnswerError() { return Error{"quic: dial: no answer from the peer", ErrKind::deadline}; }
Error canceledError(std::string_view what) {
  return Error{fmt::format("quic: {}: canceled", what), ErrKind::canceled};
}

}  // namespace

asio::awaitable<Result<Conn>> dial(asio::any_io_executor ex, std::string address, tlsutil::ClientConfig tls,
                                   Settings settings, Deadline deadline, std::stop_token stop) {
  auto hp = splitAddress(address);
  if (!hp) co_return fail(hp.error());
  // The name's lookup counts against the dial's time limit.
  std::string host = hp->host;
  const uint16_t port = hp->port;
  auto remote = co_await resolve(ex, host, port, deadline, stop);
  if (!remote) {
    if (remote.error().is(ErrKind::deadline)) co_return fail(deadlineError("dial"));
    if (remote.error().is(ErrKind::canceled)) co_return fail(canceledError("dial"));
    co_return fail(remote.error());
  }

  auto impl = std::make_shared<ConnImpl>(ex, std::move(settings));
  if (auto st = impl->start(*remote, address, hp->host, tls); !st) co_return fail(st.error());

  // Until the peer's first word the dial waits only answerWithin; after
  // it, up to its deadline.
  const std::chrono::nanoseconds answerWithin = impl->settings.answerWithin;
  const Deadline answerBy = answerWithin.count() > 0 ? impl->firstSent + answerWithin : kNoDeadline;
  while (!impl->handshakeDone && !impl->ended) {
    const Deadline until = impl->heardAny ? deadline : std::min(deadline, answerBy);
    auto wake = co_await impl->handshakeWaiters.wait(until, stop);
    // Packets that came in while the loop was held up count as an answer.
    if (wake == Waiters::Wake::deadline && !impl->heardAny) impl->readNow();
    if (impl->handshakeDone || impl->ended) break;
    const bool pastDeadline = Clock::now() >= deadline;
    // The peer answered meanwhile: the dial goes on to its deadline.
    if (wake == Waiters::Wake::deadline && impl->heardAny && !pastDeadline) continue;
    if (wake == Waiters::Wake::deadline || wake == Waiters::Wake::stopped) {
      Error why = wake == Waiters::Wake::stopped ? canceledError("dial")
                  : pastDeadline                 ? deadlineError("dial")
                                                 : noAnswerError();
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_default(&cc);
      impl->closeWith(cc, why);
      co_return fail(why);
    }
  }
  if (impl->ended) co_return fail(impl->endErr);
  co_return Conn(impl);
}

bool receiveBufferAvailable(int bytes) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  return !ec && askReceiveBuffer(s, bytes) >= bytes;
}

}  // namespace tarn::quic
