// The game-facing sockets: every datagram a game sends to a mirrored port
// goes to the front, and every answer comes back from that same port.
#include "base/common.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "tunnel/control_reader.h"
#include "tunnel/tunnel.h"

namespace tarn::tunnel {

namespace asio = boost::asio;

namespace {

// ICMP port-unreachable answers to our sends (a game that went away) show up
// as receive errors on Linux; they say nothing about this socket.
bool transientReceiveError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

// Datagrams taken without waiting after a wake, so a busy flow costs one
// wake per burst while the other flows still get their turn.
constexpr int kBurst = 64;

// The largest datagram a socket can hand over.
constexpr size_t kMaxDatagram = 65536;

#ifdef __linux__
// A flow's receive batch: up to kSlots queued datagrams with one system call.
// Every slot takes the largest datagram whole, since the call cannot know
// beforehand which queued datagram is large and cuts one that does not fit.
// The slots are address space more than memory: only the pages a datagram
// lands on become resident, for a game's small datagrams the first of a slot.
struct recvBatch {
  static constexpr int kSlots = 16;
  std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(kSlots * kMaxDatagram);
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  std::array<sockaddr_storage, kSlots> from{};

  recvBatch() {
    for (int i = 0; i < kSlots; ++i) {
      iov[i] = {data.get() + i * kMaxDatagram, kMaxDatagram};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
    }
  }

  // Takes what is queued without waiting: the count, or -1 and the error.
  int take(int fd, boost::system::error_code& ec) {
    for (auto& m : msgs) {
      m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      m.msg_hdr.msg_flags = 0;
    }
    const int n = ::recvmmsg(fd, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (n < 0) ec.assign(errno, asio::error::get_system_category());
    return n;
  }

  std::span<const uint8_t> datagram(int i) const { return {data.get() + i * kMaxDatagram, msgs[i].msg_len}; }
  asio::ip::udp::endpoint sender(int i) const {
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), &from[i], msgs[i].msg_hdr.msg_namelen);
    ep.resize(msgs[i].msg_hdr.msg_namelen);
    return ep;
  }
};
#endif

}  // namespace

#ifdef __linux__
awaitable<void> Tunnel::loopReader(loopSock& s) {
  // Made on the flow's first datagram: most flows never see one.
  std::unique_ptr<recvBatch> batch;
  boost::asio::any_io_executor ex = io_.get_executor();
  for (;;) {
    // Wait for readiness, then take what is queued without waiting: a
    // waiting receive would first try a read that mostly finds nothing.
    boost::system::error_code ec;
    co_await s.pc->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!s.pc->is_open()) co_return;
    if (!batch) batch = std::make_unique<recvBatch>();
    for (int taken = 0;;) {
      if (taken >= kBurst) {
        // A busy flow lets the others and the leg have their turn.
        co_await asio::post(ex, asio::use_awaitable);
        if (!s.pc->is_open()) co_return;
        taken = 0;
      }
      ec.clear();
      const int n = batch->take(s.pc->native_handle(), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec && transientReceiveError(ec)) continue;
      if (ec) co_return;
      taken += n;
      for (int i = 0; i < n; ++i) {
        const udp::endpoint from = batch->sender(i);
        const std::span<const uint8_t> d = batch->datagram(i);
        if (!fromGame(s, from, d)) co_await sendBulk(s.flow, from.port(), d);
        if (!s.pc->is_open()) co_return;
      }
      // A short batch ran the queue dry (the call stops at the first
      // datagram not there), so the next datagram wakes the wait: no second
      // call only to hear "would block". An error after some datagrams
      // would be kept for the next call without a wake, but the system
      // keeps no errors for these sockets: they are not connected.
      if (n < recvBatch::kSlots) break;
    }
  }
}
#else
awaitable<void> Tunnel::loopReader(loopSock& s) {
  // Made on the flow's first datagram: most flows never see one.
  std::unique_ptr<uint8_t[]> buf;
  udp::endpoint from;
  boost::asio::any_io_executor ex = io_.get_executor();
  for (;;) {
    // Wait for readiness, then take what is queued without waiting: a
    // waiting receive would first try a read that mostly finds nothing.
    boost::system::error_code ec;
    co_await s.pc->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!s.pc->is_open()) co_return;
    if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
    for (int taken = 0;; ++taken) {
      if (taken == kBurst) {
        // A busy flow lets the others and the leg have their turn.
        co_await asio::post(ex, asio::use_awaitable);
        if (!s.pc->is_open()) co_return;
        taken = 0;
      }
      size_t n = s.pc->receive_from(asio::buffer(buf.get(), kMaxDatagram), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec && transientReceiveError(ec)) continue;
      if (ec) co_return;
      std::span<const uint8_t> d(buf.get(), n);
      if (!fromGame(s, from, d)) co_await sendBulk(s.flow, from.port(), d);
      if (!s.pc->is_open()) co_return;
    }
  }
}
#endif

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

// Hands one game datagram to the leg as datagram frames. False when it is
// too large for the datagram budget and must go as a bulk frame instead.
bool Tunnel::sendToFront(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (!conn_) {
    Connect();
    return true;
  }
  // Counted here for both ways out: datagram frames or a bulk frame.
  if (flow < flowCounts_.size()) ++flowCounts_[flow].sent;
  ++dgSent_;
  bytesUp_ += payload.size();
  if (budget_.load(std::memory_order_relaxed) < int64_t(payload.size()) + 4 && stream_) {
    return false;
  }
  const uint16_t id = ++msgID_;
  // A lost datagram is as on any UDP path: the outcome is not looked at.
  (void)frame::SendPayload(flow, srcPort, id, payload, budget_, sendFn_);
  return true;
}

frame::SendResult Tunnel::sendDatagram(frame::Bytes b) {
  auto st = conn_.sendDatagram(b);
  if (st) return {};
  const Error& e = st.error();
  if (e.is(ErrKind::too_large) && e.code > 0) {
    logf("tunnel: datagram budget shrink -> {}", e.code);
    return {int64_t(e.code), std::nullopt};
  }
  if (e.is(ErrKind::too_large)) ++tooLargeOurs_;
  return {0, e};
}

awaitable<void> Tunnel::sendBulk(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  quic::Conn conn = conn_;
  quic::Stream stream = stream_;
  auto bulk = encodeBulk(flow, srcPort, payload);
  if (!bulk) co_return;
  ++bulkFrames_;
  // The stream takes the whole frame at once, so frames of several flows
  // never interleave on it.
  auto st = co_await stream.write(*bulk);
  if (!st) conn.close(0, "bulk write failed");
}

void Tunnel::deliver(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (flow >= socks_.size()) return;
  loopSock& s = socks_[flow];
  if (!s.pc) return;
  udp::endpoint to;
  if (srcPort != 0) {
    // Only to a game of this flow: a front must not reach any other local
    // service through our sockets.
    if (!s.senders || !s.senders->test(srcPort)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      if (!refusalLogged_) {
        refusalLogged_ = true;
        logf("tunnel: not delivering to local port {} on flow {}: no game has sent from it", srcPort,
             int(flow));
      }
      return;
    }
    to = udp::endpoint(loopIP_, srcPort);
  } else if (s.last) {
    to = *s.last;
  } else {
    return;
  }
  stampActivity();
  boost::system::error_code ec;
  s.pc->send_to(asio::buffer(payload.data(), payload.size()), to, 0, ec);
  ++flowCounts_[flow].received;
  ++dgReceived_;
  bytesDown_ += payload.size();
}

}  // namespace tarn::tunnel
