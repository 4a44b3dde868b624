// What ngtcp2 tells the connection while it reads, writes or times out.
// These run inside ngtcp2 calls: they only record and wake waiters.
#include "quic/callbacks.h"

#include "quic/crypto_callbacks.h"

namespace tarn::quic {
namespace {

ConnImpl* implOf(void* user) { return static_cast<ConnImpl*>(user); }

int newConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (!randomConnectionID(*cid, cidlen) || !randomResetToken(token)) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int handshakeCompleted(ngtcp2_conn*, void* user) {
  auto* c = implOf(user);
  c->handshakeDone = true;
  c->alpn = c->tls->alpn();
  c->handshakeWaiters.notify();
  return 0;
}

int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                   void*, void* streamUser) {
  auto* st = static_cast<StreamState*>(streamUser);
  if (st == nullptr) {
    // Not a stream of ours: take it and give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (st->recvPos > 0 && st->recvPos == st->recv.size()) {
    st->recv.clear();
    st->recvPos = 0;
  }
  st->recv.insert(st->recv.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->finReceived = true;
  st->readers.notify();
  return 0;
}

int ackedStreamData(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* streamUser) {
  if (auto* st = static_cast<StreamState*>(streamUser)) st->send.ackedTo(offset + len);
  return 0;
}

int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* streamUser) {
  auto* c = implOf(user);
  if (auto* st = static_cast<StreamState*>(streamUser)) {
    st->closed = true;
    if (!st->finReceived && !st->resetByPeer && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      st->resetByPeer = true;
      st->resetCode = code;
    }
    if (st->send.pending()) {
      st->writeFailed = true;
      st->writeFailCode = code;
    }
    st->readers.notify();
    st->writers.notify();
  }
  c->core.senders.erase(id);
  c->streams.erase(id);
  return 0;
}

int streamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void*, void* streamUser) {
  if (auto* st = static_cast<StreamState*>(streamUser)) {
    st->resetByPeer = true;
    st->resetCode = code;
    st->readers.notify();
  }
  return 0;
}

int extendMaxStreams(ngtcp2_conn*, uint64_t, void* user) {
  implOf(user)->streamWaiters.notify();
  return 0;
}

int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* c = implOf(user);
  if (c->datagramHandler) {
    c->datagramHandler(std::span(data, len));
    return 0;
  }
  if (c->inDatagrams.size() >= c->settings.receiveQueue) {  // reader too slow: drop
    ++c->queueFull;
    return 0;
  }
  c->inDatagrams.emplace_back(data, data + len);
  c->datagramWaiters.notify();
  return 0;
}

// Called for each datagram of a lost packet in turn, all with the
// packet's id: the packet counts once.
int lostDatagram(ngtcp2_conn*, uint64_t packetId, void* user) {
  auto* c = implOf(user);
  if (packetId != c->lastLostPacket) ++c->packetsLostWithDatagrams;
  c->lastLostPacket = packetId;
  return 0;
}

int recvNewToken(ngtcp2_conn*, const uint8_t* token, size_t len, void* user) {
  auto* c = implOf(user);
  if (c->settings.tokens && len > 0) c->settings.tokens->put(c->origin, Bytes(token, token + len));
  return 0;
}

int recvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  implOf(user)->statelessReset = true;
  return 0;
}

}  // namespace

ngtcp2_callbacks clientCallbacks() {
  ngtcp2_callbacks cb{};
  setCryptoCallbacks(cb, Side::client);
  cb.get_new_connection_id = newConnectionID;
  cb.handshake_completed = handshakeCompleted;
  cb.recv_stream_data = recvStreamData;
  cb.acked_stream_data_offset = ackedStreamData;
  cb.stream_close = streamClose;
  cb.stream_reset = streamReset;
  cb.extend_max_local_streams_bidi = extendMaxStreams;
  cb.recv_datagram = recvDatagram;
  cb.lost_datagram = lostDatagram;
  cb.recv_new_token = recvNewToken;
  cb.recv_stateless_reset = recvStatelessReset;
  return cb;
}

}  // namespace tarn::quic
