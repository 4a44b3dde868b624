/*
 * Runs a QUIC server that echoes stream data and queues received datagrams for its core. On a
 * single io thread, onReadable() finds or creates the ServerConn for a packet's sender, onPacket()
 * feeds the packet to ngtcp2, whose callbacks collect echo data and credit, and flush() writes
 * what is ready and re-arms the timer. Once that thread runs, connections are touched only there,
 * so resetAll() and the destructor post their work to it. Observed closes and the token count
 * cross to the caller's thread under mu.
 */
#include "support/quic_echo_server.h"

#include "quic/crypto_callbacks.h"
#include "quic/core.h"
#include "quic/udp_batch.h"
#include "quic/wake.h"
#include "tlsutil/selfsigned.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarn::quic::testing {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

namespace {

struct EchoStream {
  SendSide out;  // finished when the client's FIN arrives
};

}  // namespace

struct ServerConn;

struct EchoServer::Impl {
  EchoServerOptions opts;
  asio::io_context io;
  udp::socket sock{io};
  udp::endpoint local;
  gnutls_certificate_credentials_t cred = nullptr;
  // The entries point into the strings of opts.alpn, which must therefore stay unchanged while
  // connections can still be created.
  gnutls_datum_t alpnData[8];
  size_t alpnCount = 0;
  std::string pin;
  // Keyed by the sender's address, not by connection ID, so a client whose address changes is not
  // matched to its connection.
  std::map<udp::endpoint, std::shared_ptr<ServerConn>> conns;
  ReceiveBatch received;
  PacketBatch toSend;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<CloseSeen> closes;
  int tokens = 0;

  void armRead();
  void onReadable();
  void recordClose(CloseSeen c) {
    std::lock_guard lk(mu);
    closes.push_back(std::move(c));
    cv.notify_all();
  }
};

struct ServerConn : std::enable_shared_from_this<ServerConn> {
  // Not owned: the server holds its connections in conns and clears them before it goes away.
  EchoServer::Impl* srv;
  udp::endpoint remote;
  gnutls_session_t tls = nullptr;
  Core core{1024};  // after tls: the connection goes first
  ngtcp2_crypto_conn_ref ref{};
  asio::steady_timer timer;
  std::map<int64_t, std::unique_ptr<EchoStream>> streams;
  uint64_t credit = 0;  // connection credit to give back after a read
  // Filled by acked() as stream and byte count, and applied by onPacket() once the read is over.
  std::vector<std::pair<int64_t, uint64_t>> streamCredit;
  // Set by kill() and resetAll(), for handlers that still hold a reference after the connection
  // left conns.
  bool dead = false;
  // The token announced to the client in init(), kept so that resetAll() can send a reset the
  // client recognises.
  uint8_t resetToken[NGTCP2_STATELESS_RESET_TOKENLEN];

  ServerConn(EchoServer::Impl* s, udp::endpoint r) : srv(s), remote(r), timer(s->io) {}
  ~ServerConn() {
    if (core.conn) ngtcp2_conn_del(core.conn);
    core.conn = nullptr;
    if (tls) gnutls_deinit(tls);
  }

  // The result only points at srv->local and remote, so it must not outlive them.
  ngtcp2_path path() {
    return ngtcp2_path{
        {reinterpret_cast<ngtcp2_sockaddr*>(srv->local.data()),
         static_cast<ngtcp2_socklen>(srv->local.size())},
        {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
        nullptr};
  }

  bool init(const ngtcp2_pkt_hd& hd);
  void onPacket(const uint8_t* data, size_t len);
  void flush();
  void armTimer();
  // Erasing from conns may drop the last reference, so a caller that touches the connection
  // afterwards must hold a shared_ptr, as onPacket() and the timer handler do.
  void kill() {
    dead = true;
    timer.cancel();
    srv->conns.erase(remote);
  }
  // A failed send is ignored, as if the packet had been lost on the way.
  void send(std::span<const uint8_t> packet) {
    boost::system::error_code ec;
    srv->sock.send_to(asio::buffer(packet.data(), packet.size()), remote, 0, ec);
  }
};

namespace {

ServerConn* sc(void* user) { return static_cast<ServerConn*>(user); }

// The TLS session carries a pointer to ref, and ngtcp2's crypto helpers call this to get from
// there to the connection.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ServerConn*>(ref->user_data)->core.conn;
}

int newCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
  if (!randomConnectionID(*cid, len) || !randomResetToken(token)) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// streams owns the object, while ngtcp2 and core.senders keep raw pointers into it. They stay
// valid through the move because the object itself is on the heap. ngtcp2 passes the stored
// pointer back as su in recvStream() and acked().
int streamOpen(ngtcp2_conn* conn, int64_t id, void* user) {
  auto s = std::make_unique<EchoStream>();
  s->out.id = id;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  sc(user)->core.senders[id] = &s->out;
  sc(user)->streams[id] = std::move(s);
  return 0;
}

int recvStream(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data, size_t len, void*,
               void* su) {
  auto* s = static_cast<EchoStream*>(su);
  if (!s) return 0;
  s->out.append({data, len});
  // A FIN may come with no data; the echo must still be finished then.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->out.finish();
  return 0;
}

// Credit for the peer comes back only as our echo is acknowledged, so the
// server holds at most one window per stream.
int acked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* user, void* su) {
  // off + len is the end of the acknowledged range: offset 1000 with length 500 releases
  // everything up to 1500.
  if (auto* s = static_cast<EchoStream*>(su)) s->out.ackedTo(off + len);
  auto* c = sc(user);
  c->credit += len;
  // Only noted here; the window is raised in onPacket() after the read returns.
  c->streamCredit.emplace_back(id, len);
  return 0;
}

int streamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
  // The sender entry points into the stream object, so it goes before its owner.
  sc(user)->core.senders.erase(id);
  sc(user)->streams.erase(id);
  return 0;
}

int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* d, size_t n, void* user) {
  // Only queued, because ngtcp2 does not allow packets to be written from inside its callbacks;
  // onPacket() flushes after the read.
  sc(user)->core.datagrams.push({d, n});
  return 0;
}

int handshakeDone(ngtcp2_conn* conn, void* user) {
  if (sc(user)->srv->opts.sendNewToken) {
    // The random bytes carry no meaning: onReadable() merely counts connections whose first packet
    // brings a token.
    uint8_t tok[32];
    gnutls_rnd(GNUTLS_RND_RANDOM, tok, sizeof tok);
    ngtcp2_conn_submit_new_token(conn, tok, sizeof tok);
  }
  return 0;
}

}  // namespace

// Returns false at the first step that fails; the caller then drops the object, and the destructor
// frees whatever was already created.
bool ServerConn::init(const ngtcp2_pkt_hd& hd) {
  ref.get_conn = getConn;
  ref.user_data = this;
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to do without it.
  if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) return false;
  // QUIC requires TLS 1.3 and rules out its middlebox compatibility mode.
  gnutls_priority_set_direct(tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, srv->cred);
  // Mandatory, so a client that shares no protocol name fails the handshake.
  gnutls_alpn_set_protocols(tls, srv->alpnData, static_cast<unsigned>(srv->alpnCount), GNUTLS_ALPN_MANDATORY);
  gnutls_session_set_ptr(tls, &ref);

  ngtcp2_callbacks cb{};
  setCryptoCallbacks(cb, Side::server);
  cb.get_new_connection_id = newCID;
  cb.stream_open = streamOpen;
  cb.recv_stream_data = recvStream;
  cb.acked_stream_data_offset = acked;
  cb.stream_close = streamClose;
  cb.recv_datagram = recvDatagram;
  cb.handshake_completed = handshakeDone;

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = nowTs();
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_data = srv->opts.maxData;
  p.initial_max_stream_data_bidi_remote = srv->opts.maxStreamData;
  p.initial_max_stream_data_bidi_local = srv->opts.maxStreamData;
  p.initial_max_streams_bidi = 16;
  p.max_idle_timeout = 60 * NGTCP2_SECONDS;
  p.max_datagram_frame_size = srv->opts.maxDatagramFrameSize;
  // The client compares this with the destination ID of its first packet and abandons the
  // handshake on a mismatch.
  p.original_dcid = hd.dcid;
  p.original_dcid_present = 1;
  p.stateless_reset_token_present = 1;
  if (!randomResetToken(p.stateless_reset_token)) return false;
  std::copy(std::begin(p.stateless_reset_token), std::end(p.stateless_reset_token), resetToken);

  ngtcp2_cid scid;
  if (!randomConnectionID(scid, 16)) return false;
  auto ps = path();
  // The client's source ID becomes the destination of our packets, and scid is our own. The final
  // argument comes back to the callbacks as user.
  if (ngtcp2_conn_server_new(&core.conn, &hd.scid, &scid, &ps, hd.version, &cb, &st, &p, nullptr, this) != 0)
    return false;
  ngtcp2_conn_set_tls_native_handle(core.conn, tls);
  return true;
}

void ServerConn::onPacket(const uint8_t* data, size_t len) {
  // Holds the connection past kill(), which removes the reference in conns.
  auto keep = shared_from_this();
  auto ps = path();
  int rv = core.read(ps, {data, len}, nowTs());
  if (rv != 0) {
    // The peer has closed: what it sent is queued for waitClose(). Closes that start on this side,
    // below or through the timer, are not recorded.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      const ngtcp2_ccerr& cc = *ngtcp2_conn_get_ccerr(core.conn);
      srv->recordClose(
          CloseSeen{cc.type == NGTCP2_CCERR_TYPE_APPLICATION, cc.error_code,
                    std::string(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0)});
    } else if (rv != NGTCP2_ERR_DROP_CONN) {
      // Tells the peer why before the connection is dropped: a TLS failure goes out as its alert,
      // anything else as the matching transport error. NGTCP2_ERR_DROP_CONN asks for silence, so
      // it skips this.
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_default(&cc);
      if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(core.conn), nullptr, 0);
      else
        ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
      ngtcp2_path_storage pst;
      ngtcp2_path_storage_zero(&pst);
      ngtcp2_pkt_info pi{};
      std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
      auto n =
          ngtcp2_conn_write_connection_close(core.conn, &pst.path, &pi, buf.data(), buf.size(), &cc, nowTs());
      if (n > 0) send({buf.data(), static_cast<size_t>(n)});
    }
    kill();
    return;
  }
  // Returns the credit gathered during the read, before flush(), so the window updates can leave
  // with the packets written there. Acknowledgements of 500 and 700 bytes raise the connection
  // window by 1200; clearing both records keeps them from being granted twice.
  for (auto [id, n] : streamCredit) ngtcp2_conn_extend_max_stream_offset(core.conn, id, n);
  streamCredit.clear();
  ngtcp2_conn_extend_max_offset(core.conn, credit);
  credit = 0;
  flush();
}

void ServerConn::flush() {
  if (dead) return;
  // toSend is shared by the connections, which works because they flush one at a time on the io
  // thread.
  const Core::Written w =
      writeAndSend(core, srv->toSend, nowTs(), 256, [this](PacketBatch& b) { sendBatch(srv->sock, b); });
  if (w.error != 0) {
    kill();
    return;
  }
  // Set after writing, since sending packets moves the next deadline.
  armTimer();
}

void ServerConn::armTimer() {
  const uint64_t at = core.wakeAt(nowTs());
  // UINT64_MAX stands for no deadline.
  if (at == UINT64_MAX) return;
  // The deadline is used as nanoseconds on steady_clock, so nowTs() has to count on that same
  // clock.
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer.async_wait([w = weak_from_this(), at](boost::system::error_code ec) {
    auto self = w.lock();
    // The weak reference lets a connection go while a wait is pending. Comparing at with the armed
    // deadline discards a handler that was already queued when a newer deadline replaced it.
    if (ec || !self || self->dead || self->core.armed() != at) return;
    if (self->core.expire(nowTs()) != 0) {
      self->kill();
      return;
    }
    self->flush();
  });
}

void EchoServer::Impl::armRead() {
  // Waits for readiness only, leaving the reading to onReadable(). A wait fires once, so it is
  // renewed each time.
  sock.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;
    onReadable();
    armRead();
  });
}

void EchoServer::Impl::onReadable() {
  const bool drained = readBatches(sock, received, 1, [this](const ReceiveBatch::Packet& p) {
    auto it = conns.find(p.from);
    if (it == conns.end()) {
      ngtcp2_pkt_hd hd;
      // Packets from an unknown sender that cannot open a connection, such as late ones for a
      // connection already dropped, are skipped.
      if (ngtcp2_accept(&hd, p.bytes.data(), p.bytes.size()) != 0) return true;
      if (hd.tokenlen > 0) {
        std::lock_guard lk(mu);
        ++tokens;
      }
      auto c = std::make_shared<ServerConn>(this, p.from);
      if (!c->init(hd)) return true;
      it = conns.emplace(p.from, c).first;
    }
    // A copy of the pointer, because onPacket() may erase the map entry.
    auto c = it->second;
    c->onPacket(p.bytes.data(), p.bytes.size());
    return true;
  });
  // Posted rather than looped, so timers and posted work get a turn under heavy traffic.
  if (!drained) asio::post(io, [this] { onReadable(); });  // more may be queued
}

EchoServer::EchoServer(EchoServerOptions opts) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.opts = std::move(opts);
  auto cert = tlsutil::makeSelfSigned({"localhost", "127.0.0.1", "::1"});
  if (!cert) throw std::runtime_error(cert.error().text);
  s.pin = cert->pin;
  gnutls_certificate_allocate_credentials(&s.cred);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert->certPEM.data()),
                   static_cast<unsigned>(cert->certPEM.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(cert->keyPEM.data()),
                   static_cast<unsigned>(cert->keyPEM.size())};
  if (gnutls_certificate_set_x509_key_mem(s.cred, &c, &k, GNUTLS_X509_FMT_PEM) < 0)
    throw std::runtime_error("echo server: bad key");
  for (auto& a : s.opts.alpn) {
    // Names beyond the eighth are ignored: given ten, the first eight are offered.
    if (s.alpnCount == 8) break;
    s.alpnData[s.alpnCount++] = {reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())};
  }
  s.sock.open(udp::v4());
  s.sock.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.sock.non_blocking(true);
  // Holds the port the system chose. It is not changed after this, so port() reads it without a
  // lock.
  s.local = s.sock.local_endpoint();
  s.armRead();
  // Started last, when everything its handlers use is in place.
  s.thread = std::thread([&s] { s.io.run(); });
}

EchoServer::~EchoServer() {
  auto& s = *impl_;
  // Connections are destroyed on the thread that uses them, while io still exists for their
  // timers. Clients are sent no close.
  asio::post(s.io, [&s] {
    s.conns.clear();
    s.sock.close();
    s.io.stop();
  });
  s.thread.join();
  // Only after the join, when no session refers to the credentials.
  gnutls_certificate_free_credentials(s.cred);
}

uint16_t EchoServer::port() const { return impl_->local.port(); }
std::string EchoServer::address() const { return "127.0.0.1:" + std::to_string(port()); }
const std::string& EchoServer::pin() const { return impl_->pin; }

std::optional<CloseSeen> EchoServer::waitClose(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  // The queue is checked before waiting, so a close that came earlier is returned at once. Each is
  // handed out once, oldest first.
  if (!impl_->cv.wait_for(lk, limit, [&] { return !impl_->closes.empty(); })) return std::nullopt;
  auto c = impl_->closes.front();
  impl_->closes.pop_front();
  return c;
}

void EchoServer::resetAll() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    // Taken out of conns first, so later packets from these clients meet no connection; the
    // objects are freed when the lambda ends.
    auto conns = std::move(impl_->conns);
    for (auto& [remote, c] : conns) {
      uint8_t rand[40];
      gnutls_rnd(GNUTLS_RND_RANDOM, rand, sizeof rand);
      std::array<uint8_t, 128> buf;
      // A reset has to look like an ordinary packet, so random bytes precede the token: 40 plus 16
      // gives 56 bytes, well within buf.
      auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), c->resetToken, rand, sizeof rand);
      if (n > 0) c->send({buf.data(), static_cast<size_t>(n)});
      c->dead = true;
      c->timer.cancel();
    }
    done.set_value();
  });
  // The lambda uses done by reference, so this must wait. On the io thread it would block forever.
  done.get_future().wait();
}

int EchoServer::tokensSeen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tokens;
}

}  // namespace tarn::quic::testing
