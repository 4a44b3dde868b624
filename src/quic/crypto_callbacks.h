// What every connection, client or server, hands to ngtcp2 alike: the
// crypto helper's callbacks and the random numbers ngtcp2 asks for.
#pragma once
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace tarn::quic {

enum class Side { client, server };

// Sets the crypto helper's callbacks for side, and the random source; the
// connection's own callbacks are set on top.
void setCryptoCallbacks(ngtcp2_callbacks& cb, Side side);

// ngtcp2's rand callback: the system's random generator.
void randomBytes(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx);
// A fresh random connection id of len bytes; false when the generator fails.
bool randomConnectionID(ngtcp2_cid& cid, size_t len);
// A fresh stateless-reset token (NGTCP2_STATELESS_RESET_TOKENLEN bytes).
bool randomResetToken(uint8_t* token);

}  // namespace tarn::quic
