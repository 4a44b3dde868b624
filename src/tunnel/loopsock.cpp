// The game-facing sockets: every datagram a game sends to a mirrored port
// goes to the front, and every answer comes back from that same port.
#include "base/common.h"

#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "quic/udp_batch.h"
#include "tunnel/control_reader.h"
#include "tunnel/tunnel.h"

namespace tarn::tunnel {

namespace asio = boost::asio;

namespace {

// Datagrams taken without waiting after a wake, so a busy flow costs one
// wake per burst while the other flows still get their turn.
constexpr int kBurst = 64;

}  // namespace

awaitable<void> Tunnel::loopReader(loopSock& s) {
  // Made on the flow's first datagram: most flows never see one.
  std::unique_ptr<quic::ReceiveBatch> batch;
  boost::asio::any_io_executor ex = io_.get_executor();
  for (;;) {
    // Wait for readiness, then take what is queued without waiting, a batch
    // per system call where the system allows: a waiting receive would
    // first try a read that mostly finds nothing.
    boost::system::error_code ec;
    co_await s.pc->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!s.pc->is_open()) co_return;
    if (!batch) batch = std::make_unique<quic::ReceiveBatch>();
    for (int taken = 0;;) {
      if (taken >= kBurst) {
        // A busy flow lets the others and the leg have their turn.
        co_await asio::post(ex, asio::use_awaitable);
        if (!s.pc->is_open()) co_return;
        taken = 0;
      }
      // ICMP reports of games that went away are passed over inside.
      taken += static_cast<int>(quic::receiveBatch(*s.pc, *batch));
      // Datagrams read together leave together: several to a packet, the
      // packets in one system call.
      std::optional<quic::Conn::SendGroup> together(groupSends());
      for (const quic::ReceiveBatch::Packet& p : batch->packets()) {
        if (fromGame(s, p.from, p.bytes)) continue;
        together.reset();  // the bulk write may wait for the transport
        co_await sendBulk(s.flow, p.from.port(), p.bytes);
        if (!s.pc->is_open()) co_return;
        together.emplace(groupSends());
      }
      together.reset();
      // A drained queue: the next datagram wakes the wait.
      if (batch->drained()) break;
    }
  }
}

// One game datagram towards the front. False when it must go as a bulk
// frame instead.
bool Tunnel::fromGame(loopSock& s, const udp::endpoint& from, std::span<const uint8_t> d) {
  s.last = from;
  // Made on the flow's first datagram, as the reader's buffers are.
  if (!s.senders) s.senders = std::make_unique<std::bitset<65536>>();
  s.senders->set(from.port());
  stampActivity();
  return sendToFront(s.flow, from.port(), d);
}

// Holds what the current leg is handed so that it leaves together.
quic::Conn::SendGroup Tunnel::groupSends() const {
  return leg_ ? leg_->groupSends() : quic::Conn{}.groupSends();
}

// Hands one game datagram to the leg as datagram frames. False when it is
// too large for the datagram budget and must go as a bulk frame instead.
bool Tunnel::sendToFront(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (!leg_) {
    Connect();
    return true;
  }
  // Counted here for both ways out: datagram frames or a bulk frame.
  if (flow < figures_.flows.size()) ++figures_.flows[flow].sent;
  ++figures_.datagramsSent;
  figures_.bytesUp += payload.size();
  return leg_->send(flow, srcPort, payload);
}

awaitable<void> Tunnel::sendBulk(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (leg_) co_await leg_->sendBulk(flow, srcPort, payload);
}

Delivery Tunnel::deliver(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (flow >= socks_.size()) return Delivery::dropped;
  loopSock& s = socks_[flow];
  if (!s.pc) return Delivery::dropped;
  udp::endpoint to;
  if (srcPort != 0) {
    // Only to a game of this flow: a front must not reach any other local
    // service through our sockets.
    if (!s.senders || !s.senders->test(srcPort)) {
      figures_.refused.fetch_add(1, std::memory_order_relaxed);
      return Delivery::refused;
    }
    to = udp::endpoint(loopIP_, srcPort);
  } else if (s.last) {
    to = *s.last;
  } else {
    return Delivery::dropped;
  }
  stampActivity();
  boost::system::error_code ec;
  s.pc->send_to(asio::buffer(payload.data(), payload.size()), to, 0, ec);
  ++figures_.flows[flow].received;
  ++figures_.datagramsReceived;
  figures_.bytesDown += payload.size();
  return Delivery::sent;
}

}  // namespace tarn::tunnel
