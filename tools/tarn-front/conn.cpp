/*
 * Drives the server side of one QUIC connection from its first packet to its removal from the
 * Server. After init has built the ngtcp2 connection and the TLS session, onPacket and onTimer
 * feed the core, and flush writes what may go and arms the timer again. The front ends a
 * connection through enterClosing, the launcher's close leads to draining, and drop is the last
 * step of both. The flags closing, draining and dropped stop the other methods from acting on a
 * connection that is ending. Timer handlers hold weak pointers, so a Conn must be owned by a
 * shared_ptr.
 */
#include "conn.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "callbacks.h"
#include "quic/crypto_callbacks.h"
#include "quic/datagram_limit.h"
#include "quic/wake.h"
#include "netaddr.h"
#include "server.h"

namespace tarn::front {
namespace {

using namespace std::chrono;

using quic::nowTs;

// Stale answers are worth nothing to a game; a datagram that cannot leave
// within this time is dropped.
constexpr auto datagramTTL = seconds(1);

std::string closeKind(const ngtcp2_ccerr& cc) {
  switch (cc.type) {
    case NGTCP2_CCERR_TYPE_APPLICATION: return "application";
    case NGTCP2_CCERR_TYPE_IDLE_CLOSE: return "idle";
    default: return "transport";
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
      floodTimer(srv.io) {
  core.datagramTTL = datagramTTL;
}

Conn::~Conn() {
  // The connection goes before its TLS session.
  if (core.conn) ngtcp2_conn_del(core.conn);
  core.conn = nullptr;
  if (session) gnutls_deinit(session);
}

// The result points into this Conn and the Server, and the next call overwrites remoteAddr. Call
// it again after remote changes.
ngtcp2_path Conn::path() {
  std::memcpy(&remoteAddr, remote.data(), remote.size());
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(srv.localAddr());
  p.local.addrlen = srv.localAddrLen();
  p.remote.addr = &remoteAddr.sa;
  p.remote.addrlen = ngtcp2_socklen(remote.size());
  return p;
}

// On failure the destructor frees whatever was built. Once the new ID has been associated, a
// failure leaves it registered with the server until drop runs.
Status Conn::init(const ngtcp2_pkt_hd& hd) {
  ngtcp2_callbacks cb{};
  Callbacks::install(cb);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowTs();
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
  // Sixteen full stream windows use up the connection's window, so sixteen streams with unread
  // data can hold up all the others.
  params.initial_max_data = 16 * maxUnacked;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = srv.opts.maxDatagram;
  // The launcher compares this with the ID it chose for its first packet and fails the handshake
  // if they differ, as QUIC requires.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;

  ngtcp2_cid scid;
  if (!quic::randomConnectionID(scid, scidLen)) return tarn::fail("tarn-front: no random numbers");
  origDCID = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (!srv.resetToken(scid, params.stateless_reset_token)) {
    return tarn::fail("tarn-front: stateless reset token");
  }

  ngtcp2_path p = path();
  if (int rv = ngtcp2_conn_server_new(&core.conn, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    // Keeps the destructor from deleting a connection that was never made.
    core.conn = nullptr;
    return tarn::fail(std::string("tarn-front: ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv));
  }
  cids.push_back(scid);
  srv.associate(scid, this);

  auto tlsFail = [](const char* what, int rv) {
    return tarn::fail(std::string("tarn-front: ") + what + ": " + gnutls_strerror(rv));
  };
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  if (int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    session = nullptr;
    return tlsFail("gnutls_init", rv);
  }
  if (int rv = ngtcp2_crypto_gnutls_configure_server_session(session); rv != 0) {
    // The helper returns plain -1 rather than a GnuTLS code, so a general GnuTLS error supplies
    // the text.
    return tlsFail("configure session", GNUTLS_E_INTERNAL_ERROR);
  }
  // QUIC requires TLS 1.3 and does not allow its middlebox compatibility mode, hence both
  // restrictions.
  if (int rv = gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                          nullptr);
      rv != 0) {
    return tlsFail("priority", rv);
  }
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, srv.id.cred); rv != 0) {
    return tlsFail("credentials", rv);
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : srv.opts.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
  }
  // When both sides share several protocols, the order of the front's own list decides.
  if (int rv = gnutls_alpn_set_protocols(session, protos.data(), unsigned(protos.size()),
                                         GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rv != 0) {
    return tlsFail("alpn", rv);
  }
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     Callbacks::clientHello);
  // The crypto helper gets from a TLS session to its connection through this: session pointer,
  // ref, getConn, core.conn. GnuTLS keeps the address of ref, so it must live as long as the
  // session.
  ref.get_conn = Callbacks::getConn;
  ref.user_data = this;
  gnutls_session_set_ptr(session, &ref);
  ngtcp2_conn_set_tls_native_handle(core.conn, session);
  return {};
}

// Runs from flush, outside ngtcp2's callbacks. The sender entry goes before the stream because it
// points to the tx inside it.
void Conn::reapStreams() {
  if (!anyClosed) return;
  std::erase_if(streams, [this](const auto& kv) {
    if (kv.second.closed) core.senders.erase(kv.first);
    return kv.second.closed;
  });
  anyClosed = false;
}

// Finds the stream or creates it. senders keeps the address of tx inside the map's element, so
// streams must be a container that does not move its elements.
Stream& Conn::stream(int64_t sid) {
  auto [it, fresh] = streams.try_emplace(sid);
  if (fresh) {
    it->second.id = sid;
    it->second.tx.id = sid;
    core.senders[sid] = &it->second.tx;
  }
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
  int rv = core.read(p, {data, len}, nowTs());
  switch (rv) {
    case 0: break;
    // The packet was ignored and nothing changed, so there is nothing to process or flush.
    case NGTCP2_ERR_DISCARD_PKT: return;
    case NGTCP2_ERR_DRAINING: {
      const ngtcp2_ccerr& cc = *ngtcp2_conn_get_ccerr(core.conn);
      srv.rec.write("close",
                    {{"conn", connID},
                     {"by", "launcher"},
                     {"kind", closeKind(cc)},
                     {"code", cc.error_code},
                     {"reason", std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen)}});
      // The launcher has closed, and QUIC forbids sending from here on. The Conn stays for three
      // probe timeouts, so that late packets are still matched and ignored: with a PTO of 100 ms
      // that is 300 ms. Setting expiry again also cancels the wait armTimer left behind.
      draining = true;
      authTimer.cancel();
      closeTimer.cancel();
      countTimer.cancel();
      floodTimer.cancel();
      expiry.expires_after(nanoseconds(3 * ngtcp2_conn_get_pto(core.conn)));
      expiry.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        if (auto c = w.lock(); c && !ec) c->drop();
      });
      return;
    }
    // ngtcp2 asks for the connection to go without a close packet, so it is dropped directly.
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN: drop(); return;
    default: fail(rv); return;
  }
  // By now core.read has returned, so process sees all that the callbacks stored. It may end the
  // connection itself; flush checks the flags again.
  process();
  srv.flushAfterReading(shared_from_this());
}

void Conn::fail(int liberr) {
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  // A TLS failure is sent as 0x100 plus the alert: no_application_protocol is alert 120, so the
  // launcher sees 0x178. Other errors are mapped from ngtcp2's own code.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(core.conn), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
  }
  enterClosing(cc, "front");
}

void Conn::closeApp(uint64_t code, const std::string& reason) {
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                     reason.size());
  enterClosing(cc, "front");
}

void Conn::closeTransport(uint64_t code, const std::string& reason) {
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_transport_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  enterClosing(cc, "front");
}

void Conn::enterClosing(const ngtcp2_ccerr& cc, const std::string& by) {
  // The first close wins; a later one changes neither the code sent nor the record.
  if (closing || draining || dropped) return;
  closing = true;
  authTimer.cancel();
  closeTimer.cancel();
  countTimer.cancel();
  floodTimer.cancel();
  srv.rec.write("close", {{"conn", connID},
                          {"by", by},
                          {"kind", closeKind(cc)},
                          {"code", cc.error_code},
                          {"reason", std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen)}});
  std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(core.conn, &ps.path, &pi, buf.data(), buf.size(), &cc, nowTs());
  // With no close packet to send or repeat there is nothing to wait for, so the connection goes at
  // once.
  if (n <= 0) {
    drop();
    return;
  }
  // Kept so that onPacket can answer further packets with the same bytes during the three probe
  // timeouts that follow.
  closePacket.assign(buf.data(), buf.data() + n);
  srv.send(remote, buf.data(), size_t(n));
  expiry.expires_after(nanoseconds(3 * ngtcp2_conn_get_pto(core.conn)));
  expiry.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (auto c = w.lock(); c && !ec) c->drop();
  });
}

void Conn::drop() {
  if (dropped) return;
  // Set before anything else, so a repeated call does nothing. The IDs are unregistered before the
  // list is cleared, and srv.remove comes last because it may release the last owner.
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

void Conn::armTimer() {
  if (closing || draining || dropped) return;
  const ngtcp2_tstamp t = nowTs();
  const ngtcp2_tstamp at = core.wakeAt(t);
  // UINT64_MAX means no deadline is pending.
  if (at == UINT64_MAX) return;
  // A deadline already past gives a wait of zero; one 25000000 ns ahead gives 25 ms. Waits are cut
  // to an hour, after which onTimer runs and flush arms the timer again.
  auto wait =
      at > t ? nanoseconds(std::min<uint64_t>(at - t, uint64_t(3600) * NGTCP2_SECONDS)) : nanoseconds(0);
  expiry.expires_after(wait);
  expiry.async_wait([w = weak_from_this(), at](boost::system::error_code ec) {
    // A wait that had already completed when the timer was set again still arrives without an
    // error. Comparing deadlines makes such a stale handler do nothing.
    if (auto c = w.lock(); c && !ec && c->core.armed() == at) c->onTimer();
  });
}

void Conn::onTimer() {
  if (closing || draining || dropped) return;
  int rv = core.expire(nowTs());
  // Both timeouts end without a close packet and are recorded as "idle"; only the reason tells
  // them apart.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    srv.rec.write("close", {{"conn", connID},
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
  // Sends what the expired deadline made due, and through armTimer sets the next one.
  flush();
}

// Everything that may go now goes, in batches of packets handed to the
// socket together.
void Conn::flush() {
  if (closing || draining || dropped) return;
  reapStreams();
  // No budget: a busy front keeps writing until congestion control stops it.
  const quic::Core::Written w =
      quic::writeAndSend(core, srv.batch, nowTs(), INT_MAX, [this](quic::PacketBatch&) { srv.sendBatch(); });
  if (w.error != 0) {
    fail(w.error);
    return;
  }
  // Comes after writing because sending moves ngtcp2's deadlines.
  armTimer();
}

}  // namespace tarn::front
