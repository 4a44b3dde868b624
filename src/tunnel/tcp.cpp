// The game's TCP connections: each one accepted on a flow's listener rides
// its own QUIC stream of the current leg, opened with one TypeTCP control
// frame naming the flow and then carrying the raw bytes both ways. Copies go
// through a fixed buffer and wait for every write, so a slow side slows the
// other down instead of filling memory. Nothing here is logged or recorded:
// a relay that fails just closes its local connection.
#include "base/common.h"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "tunnel/supervisor.h"

namespace tarn::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kTCPLegLimit = 15s;
constexpr size_t kCopyBuffer = 16 << 10;
// How often a relay whose front side has ended checks whether its leg is
// still there while it waits for the game to finish sending.
constexpr auto kLegCheck = 1s;

struct tcpRelay {
  tcpRelay(asio::ip::tcp::socket s, quic::Stream st)
      : sock(std::move(s)), stream(std::move(st)), upDone(sock.get_executor()) {}
  asio::ip::tcp::socket sock;
  quic::Stream stream;
  asio::steady_timer upDone;  // cancelled when the game-to-front copy ends
  bool upEnded = false;
};

// Game to front, until the game stops sending or something fails; the
// front then sees the end of the stream.
asio::awaitable<void> tcpUp(std::shared_ptr<tcpRelay> r) {
  std::array<uint8_t, kCopyBuffer> buf;
  for (;;) {
    boost::system::error_code ec;
    const size_t n =
        co_await r->sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::span<const uint8_t> chunk(buf.data(), n);
    Status st = co_await r->stream.write(chunk);
    if (!st) break;
  }
  (void)r->stream.closeWrite();
  r->upEnded = true;
  r->upDone.cancel();
}

}  // namespace

void Supervisor::relayTCP(asio::ip::tcp::socket sock, uint8_t flow, TCPSlot slot) {
  asio::co_spawn(io_, tcpConn(std::move(sock), flow, std::move(slot)), asio::detached);
}

// False at the deadline or when the tunnel stops; publish wakes the wait
// as soon as a leg is up.
asio::awaitable<bool> Supervisor::waitLeg(quic::Deadline deadline) {
  while (!leg_ || leg_->conn().ended()) {
    if (stopping_ || quic::Clock::now() >= deadline) co_return false;
    asio::steady_timer t(io_, deadline);
    sleepers_.insert(&t);
    legWaiters_.insert(&t);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    legWaiters_.erase(&t);
    sleepers_.erase(&t);
  }
  co_return true;
}

asio::awaitable<void> Supervisor::tcpConn(asio::ip::tcp::socket sock, uint8_t flow,
                                          [[maybe_unused]] TCPSlot slot) {
  figures_.stampActivity();
  demand();

  quic::Stream stream;
  quic::Conn conn;
  const quic::Deadline limit = quic::Clock::now() + kTCPLegLimit;
  if (co_await waitLeg(limit)) {
    conn = leg_->conn();
    auto opened = co_await conn.openStream(limit);
    if (opened) stream = std::move(*opened);
  }
  if (!stream) {
    boost::system::error_code ec;
    sock.close(ec);
    co_return;
  }

  const std::array<uint8_t, 1> id{flow};
  auto opening = encodeControl(frame::TypeTCP, id);
  bool wrote = false;
  if (opening) {
    Status st = co_await stream.write(*opening);
    wrote = bool(st);
  }
  if (!wrote) {
    (void)stream.closeWrite();
    stream.cancel(0);
    boost::system::error_code ec;
    sock.close(ec);
    co_return;
  }

  auto r = std::make_shared<tcpRelay>(std::move(sock), stream);
  asio::co_spawn(io_, tcpUp(r), asio::detached);

  // Front to game. The front's end of the stream ends only the game's
  // receiving side: the game may still be sending, so its copy is waited for
  // (as long as the leg lasts) before the connection is closed.
  std::array<uint8_t, kCopyBuffer> buf;
  bool clean = false;
  for (;;) {
    auto n = co_await stream.read(buf);
    if (!n) {
      clean = n.error().is(ErrKind::eof);
      break;
    }
    boost::system::error_code ec;
    co_await asio::async_write(r->sock, asio::buffer(buf.data(), *n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  if (clean) {
    boost::system::error_code ec;
    r->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    while (!r->upEnded && !conn.ended()) {
      r->upDone.expires_after(kLegCheck);
      co_await r->upDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    clean = r->upEnded;
  }
  // Both directions ended cleanly: the stream closes on its own once the
  // front has our last bytes, which a reset now could throw away.
  if (!clean) stream.cancel(0);
  boost::system::error_code ec;
  r->sock.close(ec);
}

}  // namespace tarn::tunnel
