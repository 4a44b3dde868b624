// Handing packets to a UDP socket and taking them from it several at a time:
// one system call for a batch where the system has one (sendmmsg, recvmmsg),
// a call per packet elsewhere. Non-blocking: what the socket does not take
// is lost as on the network, and QUIC's loss recovery sends again what
// matters.
#pragma once
#include "quic/packet_batch.h"

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <span>

namespace tarn::quic {

// Sends every packet of the batch and empties it; answers how many were
// handed to the system (one it refuses is lost, as on the network).
size_t sendBatch(boost::asio::ip::udp::socket& sock, PacketBatch& batch);

// Where a packet of a batch goes.
boost::asio::ip::udp::endpoint destination(const PacketBatch::Packet& p);

// Room for packets taken in one go. Slots are as large as the largest UDP
// payload, but their memory is reserved, not touched: only what packets
// fill becomes resident.
class ReceiveBatch {
 public:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kSlotBytes = 65536;

  ReceiveBatch() : buf_(new uint8_t[kSlots * kSlotBytes]) {}

  struct Packet {
    std::span<const uint8_t> bytes;
    boost::asio::ip::udp::endpoint from;
  };
  // What the last receive() took.
  std::span<const Packet> packets() const { return {packets_.data(), count_}; }
  // Whether the last receive() found the socket's queue empty. Otherwise
  // more may be waiting that no readiness event will announce again.
  bool drained() const { return drained_; }

 private:
  friend size_t receiveBatch(boost::asio::ip::udp::socket&, ReceiveBatch&);
  uint8_t* slot(size_t i) { return buf_.get() + i * kSlotBytes; }

  std::unique_ptr<uint8_t[]> buf_;  // default-initialised on purpose: untouched pages stay free
  std::array<Packet, kSlots> packets_{};
  size_t count_ = 0;
  bool drained_ = false;
};

// Takes what is queued on the (non-blocking) socket, up to a batch, without
// waiting; answers how many. A receive error (an ICMP report) is skipped:
// only the timers act upon an unreachable peer.
size_t receiveBatch(boost::asio::ip::udp::socket& sock, ReceiveBatch& batch);

// The socket loops' read: up to rounds batches, each packet handed to fn
// (const ReceiveBatch::Packet&) until fn answers false. Answers whether the
// queue was drained; if not, more may wait that no readiness event will
// announce again.
template <class Fn>
bool readBatches(boost::asio::ip::udp::socket& sock, ReceiveBatch& batch, int rounds, Fn&& fn) {
  for (int round = 0; round < rounds; ++round) {
    receiveBatch(sock, batch);
    for (const ReceiveBatch::Packet& p : batch.packets())
      if (!fn(p)) return batch.drained();
    if (batch.drained()) return true;
  }
  return false;
}

}  // namespace tarn::quic
