// One connection's event flow on its loop: packets in (onReadable), the
// ngtcp2 timer (onTimer), packets out (flush), and how it ends.
#include "quic/conn_impl.h"

#include "quic/callbacks.h"
#include "quic/crypto_callbacks.h"
#include "quic/datagram_limit.h"
#include "quic/rcvbuf_warning.h"
#include "tlsutil/pin.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace tarn::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Packets the loop writes in one go before it lets other work run.
constexpr int kPacketsPerFlush = 64;
// Batches read in one go before other work runs.
constexpr int kReadRounds = 4;

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->core.conn;
}

}  // namespace

ConnImpl::ConnImpl(asio::any_io_executor e, Settings s)
    : ex(e), settings(std::move(s)), sock(e), timer(e), core(settings.datagramQueue) {
  core.onSendProgress = [this](SendSide& side) {
    auto it = streams.find(side.id);
    if (it == streams.end()) return;
    if (side.shut) it->second->writeFailed = true;  // the peer stopped our direction
    it->second->writers.notify();
  };
}

ConnImpl::~ConnImpl() {
  if (core.conn != nullptr && !ended) {
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_default(&cc);
    ngtcp2_ccerr_set_application_error(&cc, 0, nullptr, 0);
    closeWith(cc, Error{"quic: connection dropped", ErrKind::canceled});
  }
}

Status ConnImpl::start(const udp::endpoint& to, const std::string& org, const std::string& serverName,
                       const tlsutil::ClientConfig& tlsCfg) {
  remote = to;
  origin = org;
  boost::system::error_code ec;
  sock.open(to.protocol(), ec);
  if (!ec) sock.bind(udp::endpoint(to.protocol(), 0), ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) return fail("quic: udp socket: " + ec.message());
  local = sock.local_endpoint(ec);
  if (ec) return fail("quic: udp socket: " + ec.message());

  // A large receive buffer keeps bursts from being dropped by the kernel.
  rcvbufSize = askReceiveBuffer(sock, settings.receiveBuffer);
  rcvbufGranted = rcvbufSize >= settings.receiveBuffer;
  if (!rcvbufGranted) warnReceiveBuffer(settings.receiveBuffer, rcvbufSize);

  auto tlsSession = tlsutil::ClientSession::make(tlsCfg, serverName, getConn, this);
  if (!tlsSession) return fail(tlsSession.error());
  tls = std::move(*tlsSession);

  ngtcp2_cid dcid, scid;
  if (!randomConnectionID(dcid, 18) || !randomConnectionID(scid, 16)) return fail("quic: no random numbers");

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  // The ACK threshold, congestion control and path MTU discovery stay at
  // ngtcp2's defaults, as measured with the relay benchmarks: ACKs ride on the
  // datagrams both ways, so a higher threshold saved nothing; BBR and Reno
  // changed nothing at game rates; and without our own path MTU discovery a
  // path whose MTU shrinks still loses the front's full-size packets, while
  // with it the dead-path move starts discovery afresh.
  st.initial_ts = nowTs();
  // Our own deadline and the idle timeout bound the handshake.
  st.handshake_timeout = UINT64_MAX;
  std::optional<Bytes> token;
  if (settings.tokens) token = settings.tokens->pop(origin);
  if (token) {
    st.token = token->data();
    st.tokenlen = token->size();
    st.token_type = NGTCP2_TOKEN_TYPE_NEW_TOKEN;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The defaults are all zero: nothing could flow without these.
  params.initial_max_data = settings.maxData;
  params.initial_max_stream_data_bidi_local = settings.maxStreamData;
  params.initial_max_stream_data_bidi_remote = settings.maxStreamData;
  params.initial_max_stream_data_uni = 0;
  // The relay never opens streams towards us.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idleTimeout.count());
  params.max_datagram_frame_size = settings.maxDatagramFrameSize;

  ngtcp2_path path{
      {reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
      nullptr};
  auto cb = clientCallbacks();
  int rv = ngtcp2_conn_client_new(&core.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params,
                                  nullptr, this);
  if (rv != 0) return fail(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(core.conn, tls->native());
  if (settings.keepAlive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(core.conn, static_cast<ngtcp2_duration>(settings.keepAlive.count()));

  armRead();
  firstSent = Clock::now();
  flush();
  return {};
}

Status ConnImpl::migrate() {
  if (ended) return fail(endErr);
  boost::system::error_code ec;
  udp::socket fresh(ex);
  fresh.open(remote.protocol(), ec);
  if (!ec) fresh.bind(udp::endpoint(remote.protocol(), 0), ec);
  if (!ec) fresh.non_blocking(true, ec);
  udp::endpoint at;
  if (!ec) at = fresh.local_endpoint(ec);
  if (ec) return fail("quic: migrate: udp socket: " + ec.message());
  askReceiveBuffer(fresh, settings.receiveBuffer);

  ngtcp2_path path{
      {reinterpret_cast<ngtcp2_sockaddr*>(at.data()), static_cast<ngtcp2_socklen>(at.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
      nullptr};
  // Immediate: the new path is used at once (with a fresh congestion
  // state) while the peer validates it; the old one is presumed dead.
  ++inLib;
  const int rv = ngtcp2_conn_initiate_immediate_migration(core.conn, &path, nowTs());
  --inLib;
  if (rv != 0) return fail(std::string("quic: migrate: ") + ngtcp2_strerror(rv));
  sock.close(ec);
  sock = std::move(fresh);
  local = at;
  ++sockGeneration;
  readArmed = false;
  armRead();
  flush();
  return {};
}

void ConnImpl::heardNow() {
  lastHeard = Clock::now();
  heardAny = true;
  waitingSince.reset();
}

// Anything in flight after a write or a read asks for an answer: from now
// on it waits for one.
void ConnImpl::noteWaiting() {
  if (waitingSince || core.conn == nullptr) return;
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(core.conn, &ci);
  if (ci.bytes_in_flight > 0) waitingSince = Clock::now();
}

int askReceiveBuffer(udp::socket& sock, int want) {
  boost::system::error_code ec;
  udp::socket::receive_buffer_size got;
  sock.set_option(udp::socket::receive_buffer_size(want), ec);
  sock.get_option(got, ec);
#ifdef SO_RCVBUFFORCE
  // Past the system's limit only a privileged process gets more.
  if (!ec && got.value() < want) {
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);
    sock.get_option(got, ec);
  }
#endif
  if (ec) return 0;
#ifdef __linux__
  return got.value() / 2;  // Linux reports twice the size: its bookkeeping
#else
  return got.value();
#endif
}

// One wait at a time: a read outside the wait (readNow, the rest of a
// batch) must not add a second one. A wait on a socket that migrate has
// replaced must not read the new one: that socket has a wait of its own.
void ConnImpl::armRead() {
  if (ended || readArmed) return;
  readArmed = true;
  sock.async_wait(udp::socket::wait_read,
                  [w = weak_from_this(), gen = sockGeneration](boost::system::error_code ec) {
                    auto self = w.lock();
                    if (!self || self->sockGeneration != gen) return;
                    self->readArmed = false;
                    if (self->ended || ec == asio::error::operation_aborted) return;
                    self->onReadable();
                  });
}

void ConnImpl::readNow() {
  if (!ended && inLib == 0) onReadable();
}

void ConnImpl::onReadable() {
  bool heard = false;
  const bool drained =
      readBatches(sock, received, kReadRounds, [this, &heard](const ReceiveBatch::Packet& p) {
        // Not from the peer, or empty (no QUIC packet; the library would take
        // it for a broken connection): as good as never received.
        if (p.from != remote || p.bytes.empty()) return true;
        ngtcp2_path path{
            {reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
            {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(p.from.data())),
             static_cast<ngtcp2_socklen>(p.from.size())},
            nullptr};
        ++inLib;
        const int rv = core.read(path, p.bytes, nowTs());
        --inLib;
        if (rv != 0) onLibError(rv);
        heard = true;
        return rv == 0;
      });
  if (ended) return;
  if (heard) heardNow();
  reportRTT();
  flush();
  if (drained) {
    armRead();
    return;
  }
  // More is queued, and no readiness event may announce it again: the rest
  // is read after other work had its turn.
  asio::post(ex, [w = weak_from_this()] {
    if (auto self = w.lock(); self && !self->ended) self->onReadable();
  });
}

void ConnImpl::onTimer() {
  if (ended) return;
  ++inLib;
  int rv = core.expire(nowTs());
  --inLib;
  if (rv != 0) {
    onLibError(rv);
    return;
  }
  flush();
}

void ConnImpl::armTimer() {
  if (ended) return;
  const uint64_t now = nowTs();
  const uint64_t expiry = core.wakeAt(now);
  if (expiry == UINT64_MAX) return;
  if (expiry <= now) {
    // Due already: no system timer needed.
    asio::post(ex, [w = weak_from_this(), expiry] {
      auto self = w.lock();
      if (self && self->core.armed() == expiry) self->onTimer();
    });
    return;
  }
  timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  timer.async_wait([w = weak_from_this(), expiry](boost::system::error_code ec) {
    auto self = w.lock();
    if (!self || ec || self->core.armed() != expiry) return;
    self->onTimer();
  });
}

void ConnImpl::flushSoon() {
  if (flushPosted || ended) return;
  flushPosted = true;
  asio::post(ex, [w = weak_from_this()] {
    if (auto self = w.lock()) {
      self->flushPosted = false;
      self->flush();
    }
  });
}

// Packets leave in batches, a system call for each where the system
// allows. A send error (a full socket buffer, an ICMP report) loses a packet
// as the network could; QUIC's loss recovery sends again what matters.
void ConnImpl::flush() {
  if (ended || core.conn == nullptr) return;
  if (sendGroups > 0) {
    flushWaiting = true;
    return;
  }
  if (inLib > 0) {
    flushSoon();
    return;
  }
  ++inLib;
  const Core::Written w = writeAndSend(core, toSend, nowTs(), kPacketsPerFlush,
                                       [this](PacketBatch& b) { packetsSent += sendBatch(sock, b); });
  --inLib;
  if (w.error != 0) {
    onLibError(w.error);
    return;
  }
  if (ended) return;
  noteWaiting();
  if (w.more) flushSoon();
  armTimer();
}

// After ACKs were processed: the smoothed RTT may have moved.
void ConnImpl::reportRTT() {
  if (ended) return;
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(core.conn, &ci);
  if (!hasRTTSample(ci) || ci.smoothed_rtt == lastRTT) return;
  lastRTT = ci.smoothed_rtt;
  if (settings.onRTT) settings.onRTT(std::chrono::nanoseconds(ci.smoothed_rtt));
}

size_t ConnImpl::maxDatagramPayload() const { return core.maxDatagramPayload(); }

Error ConnImpl::peerCloseError() {
  if (statelessReset) return Error{"quic: stateless reset by peer"};
  const ngtcp2_ccerr& cc = *ngtcp2_conn_get_ccerr(core.conn);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  std::string tail = reason.empty() ? "" : ": " + reason;
  if (cc.type == NGTCP2_CCERR_TYPE_APPLICATION)
    return Error{fmt::format("quic: application error {:#x} (remote){}", cc.error_code, tail),
                 ErrKind::application, cc.error_code};
  return Error{fmt::format("quic: transport error {:#x} (remote){}", cc.error_code, tail), ErrKind::transport,
               cc.error_code};
}

void ConnImpl::onLibError(int rv) {
  if (ended) return;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: end(peerCloseError()); return;
    case NGTCP2_ERR_DROP_CONN: end(Error{"quic: connection dropped"}); return;
    case NGTCP2_ERR_IDLE_CLOSE:
      // Never answered at all reads as a deadline, like an unreachable front.
      if (!handshakeDone)
        end(Error{"quic: dial: no answer from the peer (idle timeout)", ErrKind::deadline});
      else
        end(Error{"quic: idle timeout: no recent network activity"});
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end(Error{"quic: dial: handshake did not complete in time", ErrKind::deadline});
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      end(Error{"quic: version negotiation failed: no version in common"});
      return;
    case NGTCP2_ERR_CRYPTO: {
      // The TLS alert goes on the wire as CRYPTO_ERROR (0x100 + alert); the
      // liberr variant would send the wrong code.
      uint8_t alert = ngtcp2_conn_get_tls_alert(core.conn);
      if (alert == 0) alert = 80;  // internal_error
      ngtcp2_ccerr_set_tls_alert(&cc, alert, nullptr, 0);
      uint64_t code = NGTCP2_CRYPTO_ERROR | alert;
      std::string why =
          tls && tls->pinMismatch() ? std::string(tlsutil::kPinMismatch) : fmt::format("TLS alert {}", alert);
      closeWith(cc, Error{fmt::format("quic: transport error {:#x} (local): {}", code, why),
                          ErrKind::transport, code});
      return;
    }
    default: {
      ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
      closeWith(cc, Error{fmt::format("quic: transport error {:#x} (local): {}", cc.error_code,
                                      ngtcp2_strerror(rv)),
                          ErrKind::transport, cc.error_code});
      return;
    }
  }
}

void ConnImpl::closeWith(const ngtcp2_ccerr& cc, Error why) {
  if (ended) return;
  if (!ngtcp2_conn_in_closing_period(core.conn) && !ngtcp2_conn_in_draining_period(core.conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    toSend.clear();
    auto room = toSend.room(ngtcp2_conn_get_max_tx_udp_payload_size(core.conn));
    auto n =
        ngtcp2_conn_write_connection_close(core.conn, &ps.path, &pi, room.data(), room.size(), &cc, nowTs());
    if (n > 0) {
      toSend.add(static_cast<size_t>(n), {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()),
                                          static_cast<ngtcp2_socklen>(remote.size())});
      packetsSent += sendBatch(sock, toSend);
    }
  }
  end(std::move(why));
}

// The connection is over: no closing or draining period is kept (a client
// that goes away needs none), every wait ends.
void ConnImpl::end(Error why) {
  if (ended) return;
  ended = true;
  endErr = std::move(why);
  boost::system::error_code ec;
  sock.close(ec);
  timer.cancel();
  core.datagrams.clear();
  datagramHandler = nullptr;  // lets go of what it holds
  handshakeWaiters.notify();
  streamWaiters.notify();
  datagramWaiters.notify();
  endWaiters.notify();
  for (auto& [id, st] : streams) {
    st->readers.notify();
    st->writers.notify();
  }
}

}  // namespace tarn::quic
