/*
 * Records what ngtcp2 reports about a front connection in the Conn that travels as user data, and
 * answers its requests for new connection IDs. Conn::init has install fill the callback table
 * before the connection exists, then hands getConn and clientHello to the TLS side. Received
 * bytes, datagrams and stream marks stay in the Conn until later code picks them up. A closed
 * stream is only marked here; Conn::reapStreams erases it.
 */
#include "callbacks.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "conn.h"
#include "quic/crypto_callbacks.h"
#include "server.h"

namespace tarn::front {

Conn& Callbacks::self(void* ud) { return *static_cast<Conn*>(ud); }

int Callbacks::recvStreamData(ngtcp2_conn* c, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                              size_t len, void* ud, void*) {
  // The first bytes of a new stream create its entry here.
  Stream& s = self(ud).stream(sid);
  // Both windows have to be extended: discarded bytes would otherwise use up the connection's
  // window, which the other streams share. Bytes kept in rx are not credited here, so unread data
  // holds the launcher back.
  if (s.finished || s.reset) {
    // Nobody reads this side any more: let the bytes flow on.
    ngtcp2_conn_extend_max_stream_offset(c, sid, len);
    ngtcp2_conn_extend_max_offset(c, len);
  } else {
    s.rx.insert(s.rx.end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.peerFin = true;
  return 0;
}

int Callbacks::ackedStreamData(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
  auto& streams = self(ud).streams;
  // ackedTo takes an end position, not a length: offset 1000 with len 200 gives 1200. Using find
  // keeps a late acknowledgement from creating a stream.
  if (auto it = streams.find(sid); it != streams.end()) it->second.tx.ackedTo(offset + len);
  return 0;
}

int Callbacks::streamClose(ngtcp2_conn* c, uint32_t, int64_t sid, uint64_t, void* ud, void*) {
  Conn& cn = self(ud);
  if (auto it = cn.streams.find(sid); it != cn.streams.end()) {
    it->second.closed = true;
    cn.anyClosed = true;
  }
  // senders holds a pointer to the stream's tx, so it goes at once and no write picks up a closed
  // stream.
  cn.core.senders.erase(sid);
  // Gives back the slot of a stream the launcher opened. init grants 100, and without this the
  // launcher could open no more after those.
  if (!ngtcp2_conn_is_local_stream(c, sid) && ngtcp2_is_bidi_stream(sid)) {
    ngtcp2_conn_extend_max_streams_bidi(c, 1);
  }
  return 0;
}

int Callbacks::streamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*) {
  auto& streams = self(ud).streams;
  if (auto it = streams.find(sid); it != streams.end()) it->second.reset = true;
  return 0;
}

int Callbacks::recvCryptoData(ngtcp2_conn* c, ngtcp2_encryption_level level, uint64_t offset,
                              const uint8_t* data, size_t len, void* ud) {
  self(ud).gotCrypto = true;
  return ngtcp2_crypto_recv_crypto_data_cb(c, level, offset, data, len, ud);
}

int Callbacks::recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  Conn& cn = self(ud);
  // A full queue keeps the older datagrams and drops the new one. That is still a success for
  // ngtcp2, since an error returned here would end the connection.
  if (cn.inDatagrams.size() < maxQueuedDatagrams) cn.inDatagrams.emplace_back(data, data + len);
  return 0;
}

int Callbacks::handshakeCompleted(ngtcp2_conn*, void* ud) {
  self(ud).handshakeDone = true;
  return 0;
}

int Callbacks::newConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  Conn& cn = self(ud);
  if (!quic::randomConnectionID(*cid, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The token is derived from the ID, so the ID must be filled in first. The ID then goes both
  // into cids and to the server, because Conn::drop unregisters what it finds in cids.
  if (!cn.srv.resetToken(*cid, token)) return NGTCP2_ERR_CALLBACK_FAILURE;
  cn.cids.push_back(*cid);
  cn.srv.associate(*cid, &cn);
  return 0;
}

int Callbacks::removeConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  Conn& cn = self(ud);
  cn.srv.dissociate(*cid);
  std::erase_if(cn.cids, [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
  return 0;
}

ngtcp2_conn* Callbacks::getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->core.conn;
}

// A launcher that offers none of our protocols, or no ALPN at all, is
// refused with no_application_protocol.
int Callbacks::clientHello(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t proto;
  // init installs this as a post hook, so GnuTLS has already processed the ClientHello and made
  // its ALPN choice.
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

void Callbacks::install(ngtcp2_callbacks& cb) {
  // Must stay first, so that the assignments below win over whatever it put in the same slots.
  quic::setCryptoCallbacks(cb, quic::Side::server);
  cb.recv_crypto_data = recvCryptoData;
  cb.recv_stream_data = recvStreamData;
  cb.acked_stream_data_offset = ackedStreamData;
  cb.stream_close = streamClose;
  cb.stream_reset = streamReset;
  cb.recv_datagram = recvDatagram;
  cb.handshake_completed = handshakeCompleted;
  cb.get_new_connection_id = newConnectionID;
  cb.remove_connection_id = removeConnectionID;
}

}  // namespace tarn::front
