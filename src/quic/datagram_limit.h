// The largest DATAGRAM payload a connection can send right now. ngtcp2 has
// no "too large" answer of its own: a datagram over the peer's frame limit
// is an invalid argument, and one that fits the frame limit but not the
// packet is silently not accepted, exactly like congestion. So the limit is
// computed up front from both.
#pragma once
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace tarn::quic {

// Bytes of a QUIC variable-length integer holding v.
size_t varintLen(uint64_t v);

// pathMaxUDP: the path's current maximum UDP payload; dcidLen: the length of
// the peer's connection id; peerMaxFrame: the peer's max_datagram_frame_size
// (0: the peer takes no datagrams).
size_t largestDatagramPayload(size_t pathMaxUDP, size_t dcidLen, uint64_t peerMaxFrame);

// The same for a live connection: 0 before the peer's transport parameters
// arrived or when the peer takes no datagrams.
size_t largestDatagramPayload(ngtcp2_conn* conn);

}  // namespace tarn::quic
