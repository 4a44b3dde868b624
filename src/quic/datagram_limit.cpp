#include "quic/datagram_limit.h"

#include <algorithm>

namespace tarn::quic {

size_t varintLen(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < 1073741824) return 4;
  return 8;
}

namespace {

// The largest n with n + varintLen(n) <= room: a length-prefixed payload.
uint64_t fitWithLength(uint64_t room) {
  uint64_t best = 0;
  for (uint64_t lenBytes : {1, 2, 4, 8}) {
    if (room < lenBytes) break;
    uint64_t n = room - lenBytes;
    if (varintLen(n) <= lenBytes) best = std::max(best, n);
  }
  return best;
}

}  // namespace

size_t largestDatagramPayload(size_t pathMaxUDP, size_t dcidLen, uint64_t peerMaxFrame) {
  // Short header: first byte, destination id, packet number at its longest;
  // then the AEAD tag. The frame itself: its type byte and the length.
  const uint64_t packetOverhead = 1 + dcidLen + 4 + 16;
  if (peerMaxFrame < 2 || pathMaxUDP <= packetOverhead + 1) return 0;
  uint64_t byPacket = fitWithLength(pathMaxUDP - packetOverhead - 1);
  uint64_t byFrame = fitWithLength(peerMaxFrame - 1);
  return static_cast<size_t>(std::min(byPacket, byFrame));
}

size_t largestDatagramPayload(ngtcp2_conn* conn) {
  if (conn == nullptr) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (rp == nullptr) return 0;
  return largestDatagramPayload(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn),
                                ngtcp2_conn_get_dcid(conn)->datalen, rp->max_datagram_frame_size);
}

}  // namespace tarn::quic
