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
// Packets read in one go.
constexpr int kPacketsPerRead = 64;
// How late a wake-up may come while nothing waits to be sent (nanoseconds).

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

}  // namespace

ConnImpl::ConnImpl(asio::any_io_executor e, Settings s)
    : ex(e), settings(std::move(s)), sock(e), timer(e), rbuf(65536), wbuf(65536) {}

ConnImpl::~ConnImpl() {
  if (conn != nullptr && !ended) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    closeWith(cc, Error{"quic: connection dropped", ErrKind::canceled});
  }
  if (conn != nullptr) ngtcp2_conn_del(conn);
  tls.reset();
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
  st.initial_ts = nowTs();
  // Our own deadline and the idle timeout bound the handshake.
  st.handshake_timeout = UINT64_MAX;
  std::optional<Bytes> token;
  if (settings.tokens) token = settings.tokens->pop(origin);
  if (token) {
    st.token.base = token->data();
    st.token.len = token->size();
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
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr,
                                  this);
  if (rv != 0) return fail(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn, tls->native());
  if (settings.keepAlive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(settings.keepAlive.count()));

  armRead();
  flush();
  return {};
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

void ConnImpl::armRead() {
  if (ended) return;
  sock.async_wait(udp::socket::wait_read, [w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (!self || self->ended || ec == asio::error::operation_aborted) return;
    self->onReadable();
    self->armRead();
  });
}

void ConnImpl::onReadable() {
  udp::endpoint from;
  for (int i = 0; i < kPacketsPerRead && !ended; ++i) {
    boost::system::error_code ec;
    size_t n = sock.receive_from(asio::buffer(rbuf), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) break;  // e.g. an ICMP report: the timers decide when to give up
    // Not from the peer, or empty (no QUIC packet; the library would take it
    // for a broken connection): as good as never received.
    if (from != remote || n == 0) continue;
    ngtcp2_path path{
        {reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
        {reinterpret_cast<ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
        nullptr};
    ngtcp2_pkt_info pi{};
    ++inLib;
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, rbuf.data(), n, nowTs());
    --inLib;
    if (rv != 0) {
      onLibError(rv);
      return;
    }
  }
  reportRTT();
  flush();
}

void ConnImpl::onTimer() {
  if (ended) return;
  armedExpiry = UINT64_MAX;
  ++inLib;
  int rv = ngtcp2_conn_handle_expiry(conn, nowTs());
  --inLib;
  if (rv != 0) {
    onLibError(rv);
    return;
  }
  flush();
}

bool ConnImpl::waitingToSend() const {
  if (!outDatagrams.empty()) return true;
  for (const auto& [id, st] : streams)
    if (st->wantsToSend()) return true;
  return false;
}

void ConnImpl::armTimer() {
  if (ended) return;
  const uint64_t now = nowTs();
  const uint64_t expiry = nextWake(ngtcp2_conn_get_expiry(conn), now, waitingToSend(), armedExpiry);
  if (expiry == UINT64_MAX) return;
  armedExpiry = expiry;
  if (expiry <= now) {
    // Due already: no system timer needed.
    asio::post(ex, [w = weak_from_this(), expiry] {
      auto self = w.lock();
      if (self && self->armedExpiry == expiry) self->onTimer();
    });
    return;
  }
  timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  timer.async_wait([w = weak_from_this(), expiry](boost::system::error_code ec) {
    auto self = w.lock();
    if (!self || ec || self->armedExpiry != expiry) return;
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

void ConnImpl::sendPacket(const uint8_t* data, size_t len) {
  boost::system::error_code ec;
  // A send error (a full socket buffer, an ICMP report) loses the packet as
  // the network could; QUIC's loss recovery sends again what matters.
  sock.send_to(asio::buffer(data, len), remote, 0, ec);
  ++packetsSent;
}

// Queued datagrams first: they are the latency-sensitive traffic.
bool ConnImpl::writeDatagrams(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, uint64_t ts, int& budget) {
  // Datagrams queued together share packets: while another one waits, the
  // library is asked to keep the packet open for it (a lone datagram still
  // leaves at once). open: a packet holds datagrams and is not yet written.
  bool open = false;
  while (!outDatagrams.empty() && budget > 0) {
    Bytes& d = outDatagrams.front();
    if (d.size() > maxDatagramPayload()) {  // the path shrank under it
      outDatagrams.pop_front();
      ++tooLarge;
      continue;
    }
    ngtcp2_vec v{d.data(), d.size()};
    int accepted = 0;
    const uint32_t flags =
        outDatagrams.size() > 1 ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
    // An empty datagram is passed as no vector at all: ngtcp2 refuses
    // empty vectors.
    auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, wbuf.data(), wbuf.size(), &accepted, flags, 0,
                                         &v, d.empty() ? 0 : 1, ts);
    if (n == NGTCP2_ERR_WRITE_MORE) {  // in the packet, which has room for more
      outDatagrams.pop_front();
      open = true;
      continue;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        outDatagrams.pop_front();
        continue;
      }
      onLibError(static_cast<int>(n));
      return false;
    }
    open = false;
    if (accepted) outDatagrams.pop_front();
    if (n == 0) return true;  // congestion window closed: wait for ACKs
    // A packet without our datagram (an ACK, a probe) goes out too; then
    // the datagram is tried again.
    sendPacket(wbuf.data(), static_cast<size_t>(n));
    --budget;
  }
  if (open) {
    // The datagrams meant to follow were dropped: the packet goes as it is.
    auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, wbuf.data(), wbuf.size(), ts);
    if (n < 0) {
      onLibError(static_cast<int>(n));
      return false;
    }
    if (n > 0) {
      sendPacket(wbuf.data(), static_cast<size_t>(n));
      --budget;
    }
  }
  return true;
}

// Streams with bytes to send take turns, one packet each, starting after the
// one that sent last: a relay moving a large file must not hold back every
// other stream until it is done.
bool ConnImpl::writeStreams(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, uint64_t ts, int& budget) {
  // Copies: a write may end a stream and drop it from the map.
  std::vector<std::shared_ptr<StreamState>> ready;
  const auto after = streams.upper_bound(lastSender);
  for (auto it = after; it != streams.end(); ++it)
    if (it->second->wantsToSend()) ready.push_back(it->second);
  for (auto it = streams.begin(); it != after; ++it)
    if (it->second->wantsToSend()) ready.push_back(it->second);

  while (budget > 0 && !ready.empty()) {
    for (size_t i = 0; i < ready.size() && budget > 0;) {
      StreamState& st = *ready[i];
      if (!st.wantsToSend()) {
        ready.erase(ready.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      ngtcp2_vec vecs[16];
      const SendBuffer::Offer offer = st.send.offer(vecs, 16);
      ngtcp2_ssize taken = -1;
      auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, wbuf.data(), wbuf.size(), &taken, offer.flags(),
                                         st.id, vecs, offer.count, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          st.writeFailed = true;
          st.writers.notify();
        } else if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {  // flow control: its turn is over
          onLibError(static_cast<int>(n));
          return false;
        }
        ready.erase(ready.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      if (taken >= 0) {
        st.send.took(static_cast<uint64_t>(taken), offer);
        st.writers.notify();
      }
      if (n == 0) return true;  // congestion or pacing: the timer brings us back
      sendPacket(wbuf.data(), static_cast<size_t>(n));
      if (taken >= 0) lastSender = st.id;
      --budget;
      ++i;
    }
  }
  return true;
}

void ConnImpl::flush() {
  if (ended || conn == nullptr) return;
  if (inLib > 0) {
    flushSoon();
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint64_t ts = nowTs();
  int budget = kPacketsPerFlush;
  ++inLib;
  bool ok = writeDatagrams(ps, pi, ts, budget) && writeStreams(ps, pi, ts, budget);
  while (ok && budget > 0) {
    auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, wbuf.data(), wbuf.size(), ts);
    if (n < 0) {
      --inLib;
      onLibError(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    sendPacket(wbuf.data(), static_cast<size_t>(n));
    --budget;
  }
  --inLib;
  if (!ok || ended) return;
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (budget == 0) flushSoon();
  armTimer();
}

// After ACKs were processed: the smoothed RTT may have moved.
void ConnImpl::reportRTT() {
  if (ended) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  if (cs.first_rtt_sample_ts == UINT64_MAX || cs.smoothed_rtt == lastRTT) return;
  lastRTT = cs.smoothed_rtt;
  if (settings.onRTT) settings.onRTT(std::chrono::nanoseconds(cs.smoothed_rtt));
}

size_t ConnImpl::maxDatagramPayload() const { return largestDatagramPayload(conn); }

Error ConnImpl::peerCloseError() {
  if (statelessReset) return Error{"quic: stateless reset by peer"};
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  std::string tail = reason.empty() ? "" : ": " + reason;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return Error{fmt::format("quic: application error {:#x} (remote){}", cc.error_code, tail),
                 ErrKind::application, cc.error_code};
  return Error{fmt::format("quic: transport error {:#x} (remote){}", cc.error_code, tail), ErrKind::transport,
               cc.error_code};
}

void ConnImpl::onLibError(int rv) {
  if (ended) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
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
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      if (alert == 0) alert = 80;  // internal_error
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      uint64_t code = NGTCP2_CRYPTO_ERROR | alert;
      std::string why =
          tls && tls->pinMismatch() ? std::string(tlsutil::kPinMismatch) : fmt::format("TLS alert {}", alert);
      closeWith(cc, Error{fmt::format("quic: transport error {:#x} (local): {}", code, why),
                          ErrKind::transport, code});
      return;
    }
    default: {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      closeWith(cc, Error{fmt::format("quic: transport error {:#x} (local): {}", cc.error_code,
                                      ngtcp2_strerror(rv)),
                          ErrKind::transport, cc.error_code});
      return;
    }
  }
}

void ConnImpl::closeWith(const ngtcp2_connection_close_error& cc, Error why) {
  if (ended) return;
  if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, wbuf.data(), wbuf.size(), &cc, nowTs());
    if (n > 0) sendPacket(wbuf.data(), static_cast<size_t>(n));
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
  outDatagrams.clear();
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
