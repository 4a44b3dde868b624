/*
 * Resolves the host, then sends one packed token from a short-lived UDP socket; the caller's
 * deadline bounds the lookup, and a timer that cancels the socket bounds the send.
 */
#include "base/common.h"

#include "tunnel/knock_send.h"

#include <chrono>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "knock/knock.h"

namespace tarn::tunnel {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr auto kKnockWriteLimit = 2s;

}  // namespace

asio::awaitable<bool> sendKnockTo(asio::any_io_executor ex, std::string host, uint16_t port,
                                  std::string token, quic::Deadline lookupBy, std::stop_token stop,
                                  quic::Lookup lookup) {
  // Named arguments only: see Tunnel::offload.
  auto to = co_await quic::resolve(ex, host, port, lookupBy, stop, lookup);
  if (!to || stop.stop_requested()) co_return false;

  boost::system::error_code ec;
  udp::socket sock(ex);
  // The socket takes the resolved address's family, IPv4 or IPv6, or connect would fail.
  sock.open(to->protocol(), ec);
  if (!ec) sock.connect(*to, ec);
  if (ec) co_return false;

  // Packed after the lookup, so a slow resolve does not age the time stamp.
  const auto packet = knock::Pack(token, std::chrono::system_clock::now());
  asio::steady_timer limit(ex, kKnockWriteLimit);
  limit.async_wait([&sock](boost::system::error_code e) {
    // Cancelling the timer also runs this handler, with an error; only expiry cancels the send.
    if (!e) sock.cancel();
  });
  co_await sock.async_send(asio::buffer(packet), asio::redirect_error(asio::use_awaitable, ec));
  limit.cancel();
  // Read before close, which overwrites ec.
  const bool sent = !ec;
  sock.close(ec);
  co_return sent;
}

}  // namespace tarn::tunnel
