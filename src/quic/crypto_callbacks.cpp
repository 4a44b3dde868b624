/*
 * Fills ngtcp2's callback table with the crypto helper's functions for either role, and draws
 * random bytes, connection ids and reset tokens from GnuTLS.
 */
#include "quic/crypto_callbacks.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace tarn::quic {

void setCryptoCallbacks(ngtcp2_callbacks& cb, Side side) {
  // Only a client sends the first Initial and can receive a Retry; the server instead derives its
  // Initial keys from the client's packet.
  if (side == Side::client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randomBytes;
}

void randomBytes(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

bool randomConnectionID(ngtcp2_cid& cid, size_t len) {
  // The length is checked first, so the generator cannot write past cid.data; datalen changes only
  // on success.
  if (len > NGTCP2_MAX_CIDLEN || gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len) != 0) return false;
  cid.datalen = len;
  return true;
}

bool randomResetToken(uint8_t* token) {
  return gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0;
}

}  // namespace tarn::quic
