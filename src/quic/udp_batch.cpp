#include "quic/udp_batch.h"

#ifdef __linux__
#include <sys/socket.h>
#endif

#include <cstring>

namespace tarn::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// An endpoint from a socket address; the unspecified one when it does not fit.
udp::endpoint endpointOf(const void* addr, size_t len) {
  udp::endpoint ep;
  if (len > ep.capacity()) return ep;
  std::memcpy(ep.data(), addr, len);
  ep.resize(len);
  return ep;
}

}  // namespace

udp::endpoint destination(const PacketBatch::Packet& p) { return endpointOf(&p.to, p.tolen); }

#ifdef __linux__

size_t sendBatch(udp::socket& sock, PacketBatch& batch) {
  std::array<mmsghdr, PacketBatch::kMaxPackets> msgs{};
  std::array<iovec, PacketBatch::kMaxPackets> iov{};
  const size_t n = batch.size();
  for (size_t i = 0; i < n; ++i) {
    const PacketBatch::Packet& p = batch[i];
    const auto b = batch.bytes(p);
    iov[i] = {const_cast<uint8_t*>(b.data()), b.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<ngtcp2_sockaddr_union*>(&p.to);
    msgs[i].msg_hdr.msg_namelen = p.tolen;
  }
  size_t done = 0;
  while (done < n) {
    const int rv =
        ::sendmmsg(sock.native_handle(), msgs.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
    if (rv < 0) {
      if (errno == EINTR) continue;
      ++done;  // this one is lost (a full buffer, an ICMP report); the rest still go
      continue;
    }
    done += static_cast<size_t>(rv);
  }
  batch.clear();
  return n;
}

size_t receiveBatch(udp::socket& sock, ReceiveBatch& batch) {
  std::array<mmsghdr, ReceiveBatch::kSlots> msgs{};
  std::array<iovec, ReceiveBatch::kSlots> iov{};
  std::array<sockaddr_storage, ReceiveBatch::kSlots> from;
  for (size_t i = 0; i < ReceiveBatch::kSlots; ++i) {
    iov[i] = {batch.slot(i), ReceiveBatch::kSlotBytes};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  // EINTR, or an error report taken: the queue may hold more. Bounded, so a
  // closed socket cannot keep it spinning.
  int rv = -1;
  for (size_t tries = 0; tries <= ReceiveBatch::kSlots; ++tries) {
    rv = ::recvmmsg(sock.native_handle(), msgs.data(), ReceiveBatch::kSlots, MSG_DONTWAIT, nullptr);
    if (rv >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
  }
  batch.count_ = rv > 0 ? static_cast<size_t>(rv) : 0;
  batch.drained_ = rv < static_cast<int>(ReceiveBatch::kSlots);
  for (size_t i = 0; i < batch.count_; ++i) {
    ReceiveBatch::Packet& p = batch.packets_[i];
    p.bytes = {batch.slot(i), msgs[i].msg_len};
    p.from = endpointOf(&from[i], msgs[i].msg_hdr.msg_namelen);
  }
  return batch.count_;
}

#else

size_t sendBatch(udp::socket& sock, PacketBatch& batch) {
  const size_t n = batch.size();
  for (size_t i = 0; i < n; ++i) {
    const PacketBatch::Packet& p = batch[i];
    boost::system::error_code ec;
    sock.send_to(asio::buffer(batch.bytes(p).data(), p.len), destination(p), 0, ec);
  }
  batch.clear();
  return n;
}

size_t receiveBatch(udp::socket& sock, ReceiveBatch& batch) {
  batch.count_ = 0;
  batch.drained_ = true;
  for (size_t tries = 0; batch.count_ < ReceiveBatch::kSlots && tries < 2 * ReceiveBatch::kSlots; ++tries) {
    ReceiveBatch::Packet& p = batch.packets_[batch.count_];
    boost::system::error_code ec;
    const size_t n =
        sock.receive_from(asio::buffer(batch.slot(batch.count_), ReceiveBatch::kSlotBytes), p.from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) continue;  // an error report taken; the queue may hold more
    p.bytes = {batch.slot(batch.count_), n};
    ++batch.count_;
  }
  batch.drained_ = batch.count_ < ReceiveBatch::kSlots;
  return batch.count_;
}

#endif

}  // namespace tarn::quic
