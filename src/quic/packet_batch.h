// Packets written in one go, in one buffer, with where each goes: the
// socket loop hands them to the system together (udp_batch.h). Memory only.
#pragma once
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tarn::quic {

class PacketBatch {
 public:
  static constexpr size_t kMaxPackets = 64;

  explicit PacketBatch(size_t bytes = 64 * 1024) : buf_(bytes) {}

  struct Packet {
    size_t offset = 0;
    size_t len = 0;
    ngtcp2_sockaddr_union to{};
    ngtcp2_socklen tolen = 0;
  };

  // Room for a packet of up to want bytes; empty when the batch must be
  // sent first.
  std::span<uint8_t> room(size_t want) {
    if (count_ == kMaxPackets || used_ + want > buf_.size()) {
      if (count_ == 0 && want > buf_.size())
        buf_.resize(want);  // one packet larger than the batch
      else
        return {};
    }
    return {buf_.data() + used_, want};
  }
  // The last room's first len bytes are a packet for to.
  void add(size_t len, const ngtcp2_addr& to) {
    Packet& p = packets_[count_++];
    p.offset = used_;
    p.len = len;
    p.tolen = to.addrlen > 0 && static_cast<size_t>(to.addrlen) <= sizeof p.to ? to.addrlen : 0;
    std::memcpy(&p.to, to.addr, p.tolen);
    used_ += len;
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Packet& operator[](size_t i) const { return packets_[i]; }
  std::span<const uint8_t> bytes(const Packet& p) const { return {buf_.data() + p.offset, p.len}; }
  void clear() {
    count_ = 0;
    used_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  std::array<Packet, kMaxPackets> packets_{};
  size_t count_ = 0;
  size_t used_ = 0;
};

}  // namespace tarn::quic
