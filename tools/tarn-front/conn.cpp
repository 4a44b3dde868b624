#include "conn.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "callbacks.h"
#include "netaddr.h"
#include "server.h"

namespace tarn::front {
namespace {

using namespace std::chrono;

ngtcp2_tstamp now() {
  return ngtcp2_tstamp(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// Stale answers are worth nothing to a game; a datagram that cannot leave
// within this time is dropped.
constexpr auto datagramTTL = seconds(1);

size_t varintLen(uint64_t n) { return n < 64 ? 1 : n < 16384 ? 2 : n < (1u << 30) ? 4 : 8; }

// The largest datagram payload whose DATAGRAM frame (type, length, payload)
// fits into room bytes.
size_t fitDatagram(uint64_t room) {
  if (room < 3) return 0;
  uint64_t l = room - 2;
  while (l > 0 && 1 + varintLen(l) + l > room) l--;
  return size_t(l);
}

std::string closeKind(const ngtcp2_connection_close_error& cc) {
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return "application";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "idle";
    default:
      return "transport";
  }
}

}  // namespace

Conn::Conn(Server& srv, const boost::asio::ip::udp::endpoint& remote)
    : srv(srv),
      connID(srv.nextConnID()),
      remote(remote),
      expiry(srv.io),
      authTimer(srv.io),
      closeTimer(srv.io),
      countTimer(srv.io),
      floodTimer(srv.io) {}

Conn::~Conn() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

ngtcp2_path Conn::path() {
  std::memcpy(&remoteAddr, remote.data(), remote.size());
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(srv.localAddr());
  p.local.addrlen = srv.localAddrLen();
  p.remote.addr = &remoteAddr.sa;
  p.remote.addrlen = ngtcp2_socklen(remote.size());
  return p;
}

Status Conn::init(const ngtcp2_pkt_hd& hd) {
  ngtcp2_callbacks cb{};
  Callbacks::install(cb);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  if (srv.opts.fragmentFlood > 0) {
    // Packets as large as the launcher takes, so that each flooded
    // fragment can be the largest datagram frame it accepts.
    settings.max_tx_udp_payload_size = maxPacket;
    settings.no_tx_udp_payload_size_shaping = 1;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = maxUnacked;
  params.initial_max_stream_data_bidi_remote = maxUnacked;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 16 * maxUnacked;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = srv.opts.maxDatagram;
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = scidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  origDCID = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (!srv.resetToken(scid, params.stateless_reset_token)) {
    return tarn::fail("tarn-front: stateless reset token");
  }

  ngtcp2_path p = path();
  if (int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &p, hd.version, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    conn = nullptr;
    return tarn::fail(std::string("tarn-front: ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv));
  }
  cids.push_back(scid);
  srv.associate(scid, this);

  auto tlsFail = [](const char* what, int rv) {
    return tarn::fail(std::string("tarn-front: ") + what + ": " + gnutls_strerror(rv));
  };
  if (int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    session = nullptr;
    return tlsFail("gnutls_init", rv);
  }
  if (int rv = ngtcp2_crypto_gnutls_configure_server_session(session); rv != 0) {
    return tlsFail("configure session", GNUTLS_E_INTERNAL_ERROR);
  }
  if (int rv = gnutls_priority_set_direct(
          session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
      rv != 0) {
    return tlsFail("priority", rv);
  }
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, srv.id.cred); rv != 0) {
    return tlsFail("credentials", rv);
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : srv.opts.alpn) {
    protos.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
  }
  if (int rv = gnutls_alpn_set_protocols(session, protos.data(), unsigned(protos.size()),
                                         GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rv != 0) {
    return tlsFail("alpn", rv);
  }
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     Callbacks::clientHello);
  ref.get_conn = Callbacks::getConn;
  ref.user_data = this;
  gnutls_session_set_ptr(session, &ref);
  ngtcp2_conn_set_tls_native_handle(conn, session);
  return {};
}

void Conn::reapStreams() {
  if (!anyClosed) return;
  std::erase_if(streams, [](const auto& kv) { return kv.second.closed; });
  anyClosed = false;
}

Stream& Conn::stream(int64_t sid) {
  auto [it, fresh] = streams.try_emplace(sid);
  if (fresh) it->second.id = sid;
  return it->second;
}

void Conn::onPacket(const boost::asio::ip::udp::endpoint& from, const uint8_t* data, size_t len) {
  if (dropped || draining) return;
  if (closing) {
    // The launcher has not seen our close yet: repeat it.
    if (!closePacket.empty()) srv.send(remote, closePacket.data(), closePacket.size());
    return;
  }
  remote = from;
  ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now());
  switch (rv) {
    case 0:
      break;
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      srv.rec.write(
          "close",
          {{"conn", connID},
           {"by", "launcher"},
           {"kind", closeKind(cc)},
           {"code", cc.error_code},
           {"reason", std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen)}});
      draining = true;
      authTimer.cancel();
      closeTimer.cancel();
      countTimer.cancel();
      floodTimer.cancel();
      expiry.expires_after(nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
      expiry.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        if (auto c = w.lock(); c && !ec) c->drop();
      });
      return;
    }
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN:
      drop();
      return;
    default:
      fail(rv);
      return;
  }
  process();
  flush();
}

void Conn::fail(int liberr) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  }
  enterClosing(cc, "front");
}

void Conn::closeApp(uint64_t code, const std::string& reason) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  enterClosing(cc, "front");
}

void Conn::closeTransport(uint64_t code, const std::string& reason) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error(
      &cc, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  enterClosing(cc, "front");
}

void Conn::enterClosing(const ngtcp2_connection_close_error& cc, const std::string& by) {
  if (closing || draining || dropped) return;
  closing = true;
  authTimer.cancel();
  closeTimer.cancel();
  countTimer.cancel();
  floodTimer.cancel();
  srv.rec.write("close",
                {{"conn", connID},
                 {"by", by},
                 {"kind", closeKind(cc)},
                 {"code", cc.error_code},
                 {"reason", std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen)}});
  std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &cc, now());
  if (n <= 0) {
    drop();
    return;
  }
  closePacket.assign(buf.data(), buf.data() + n);
  srv.send(remote, buf.data(), size_t(n));
  expiry.expires_after(nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
  expiry.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (auto c = w.lock(); c && !ec) c->drop();
  });
}

void Conn::drop() {
  if (dropped) return;
  dropped = true;
  expiry.cancel();
  authTimer.cancel();
  closeTimer.cancel();
  countTimer.cancel();
  floodTimer.cancel();
  for (const auto& c : cids) srv.dissociate(c);
  srv.dissociate(origDCID);
  cids.clear();
  srv.remove(this);
}

// Moving the system timer costs a system call, and nearly every packet moves
// the expiry a little: a wake-up armed for an earlier time stays, and while
// nothing waits to be sent the pacing wake-ups are skipped (a millisecond
// late at worst for anything else).
void Conn::armTimer() {
  if (closing || draining || dropped) return;
  ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn);
  if (at == UINT64_MAX) return;
  const ngtcp2_tstamp t = now();
  bool waiting = !outDatagrams.empty();
  for (const auto& [sid, st] : streams) waiting = waiting || (st.tx.pending() && !st.writeShut);
  if (!waiting) at = std::max<ngtcp2_tstamp>(at, t + NGTCP2_MILLISECONDS);
  if (at >= armedAt) return;
  armedAt = at;
  auto wait = at > t ? nanoseconds(std::min<uint64_t>(at - t, uint64_t(3600) * NGTCP2_SECONDS))
                     : nanoseconds(0);
  expiry.expires_after(wait);
  expiry.async_wait([w = weak_from_this(), at](boost::system::error_code ec) {
    if (auto c = w.lock(); c && !ec && c->armedAt == at) c->onTimer();
  });
}

void Conn::onTimer() {
  if (closing || draining || dropped) return;
  armedAt = UINT64_MAX;
  int rv = ngtcp2_conn_handle_expiry(conn, now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    srv.rec.write("close",
                  {{"conn", connID},
                   {"by", "front"},
                   {"kind", "idle"},
                   {"code", 0},
                   {"reason", rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : "handshake timeout"}});
    drop();
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

size_t Conn::maxDatagramPayload() {
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  // A short-header packet: flags byte, DCID, up to 4 bytes of packet number
  // and the 16-byte AEAD tag around the frame.
  size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16;
  size_t pathMax = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  size_t byPath = pathMax > overhead ? fitDatagram(pathMax - overhead) : 0;
  return std::min(fitDatagram(rp->max_datagram_frame_size), byPath);
}

void Conn::flush() {
  if (closing || draining || dropped) return;
  std::array<uint8_t, maxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now();
  auto stale = steady_clock::now() - datagramTTL;
  while (!outDatagrams.empty() && outDatagrams.front().queued < stale) outDatagrams.pop_front();

  reapStreams();
  std::vector<int64_t> blocked;
  auto isBlocked = [&](int64_t sid) {
    return std::find(blocked.begin(), blocked.end(), sid) != blocked.end();
  };
  for (;;) {
    ngtcp2_ssize n = 0;
    if (!outDatagrams.empty()) {
      auto& d = outDatagrams.front().b;
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), buf.size(), &accepted, 0, 0,
                                      &v, 1, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          // Larger than the launcher accepts, or datagrams not negotiated:
          // lost, as on any UDP path.
          outDatagrams.pop_front();
          continue;
        }
        fail(int(n));
        return;
      }
      if (accepted) outDatagrams.pop_front();
    } else {
      // Streams take turns, a packet each, starting after the one that
      // sent last, so one busy relay cannot hold back the others.
      Stream* s = nullptr;
      auto sendable = [&](const Stream& st) {
        return st.tx.pending() && !st.writeShut && !st.closed && !isBlocked(st.id);
      };
      const auto after = streams.upper_bound(lastSender);
      for (auto it = after; it != streams.end() && !s; ++it)
        if (sendable(it->second)) s = &it->second;
      for (auto it = streams.begin(); it != after && !s; ++it)
        if (sendable(it->second)) s = &it->second;
      std::array<ngtcp2_vec, 16> v;
      size_t nv = 0;
      uint32_t flags = 0;
      int64_t sid = -1;
      if (s) {
        sid = s->id;
        nv = s->tx.unsent(v.data(), v.size());
        size_t offered = 0;
        for (size_t i = 0; i < nv; i++) offered += v[i].len;
        // The end goes only with the last bytes, never with a prefix of them.
        if (s->tx.wantsFin() && offered == s->tx.unsentLen()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize took = -1;
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &took, flags, sid,
                                    v.data(), nv, ts);
      if (n < 0) {
        if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          blocked.push_back(sid);
          continue;
        }
        if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          // Reset by us, or stopped by the launcher: what is left is never sent.
          s->writeShut = true;
          continue;
        }
        fail(int(n));
        return;
      }
      if (s && took >= 0) {
        s->tx.took(uint64_t(took), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
        lastSender = s->id;
      }
    }
    if (n == 0) break;
    boost::asio::ip::udp::endpoint to = remote;
    if (ps.path.remote.addrlen > 0 && ps.path.remote.addrlen <= to.capacity()) {
      std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
      to.resize(ps.path.remote.addrlen);
    }
    srv.send(to, buf.data(), size_t(n));
  }
  armTimer();
}

}  // namespace tarn::front
