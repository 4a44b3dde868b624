// ngtcp2's and GnuTLS's callbacks for a front connection. They only note
// what arrived; the relay behaviour runs once ngtcp2 has returned.
#pragma once
#include "base/common.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace tarn::front {

class Conn;

struct Callbacks {
  static void install(ngtcp2_callbacks& cb);
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);
  // A launcher that offers none of our protocols, or no ALPN at all, is
  // refused with no_application_protocol.
  static int clientHello(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                         const gnutls_datum_t* msg);

 private:
  static Conn& self(void* ud);
  static int recvStreamData(ngtcp2_conn* c, uint32_t flags, int64_t sid, uint64_t offset, const uint8_t* data,
                            size_t len, void* ud, void* sud);
  static int ackedStreamData(ngtcp2_conn* c, int64_t sid, uint64_t offset, uint64_t len, void* ud, void* sud);
  static int streamClose(ngtcp2_conn* c, uint32_t flags, int64_t sid, uint64_t code, void* ud, void* sud);
  static int streamReset(ngtcp2_conn* c, int64_t sid, uint64_t finalSize, uint64_t code, void* ud, void* sud);
  static int recvCryptoData(ngtcp2_conn* c, ngtcp2_encryption_level level, uint64_t offset,
                            const uint8_t* data, size_t len, void* ud);
  static int recvDatagram(ngtcp2_conn* c, uint32_t flags, const uint8_t* data, size_t len, void* ud);
  static int handshakeCompleted(ngtcp2_conn* c, void* ud);
  static int newConnectionID(ngtcp2_conn* c, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int removeConnectionID(ngtcp2_conn* c, const ngtcp2_cid* cid, void* ud);
};

}  // namespace tarn::front
