/*
 * Puts TLS in front of a plain HttpServer by relaying bytes. start() prepares the certificate,
 * credentials and listener, then launches acceptLoop(), which gives an accepted socket its own
 * serve() thread. serve() handshakes, connects to the HTTP server and copies both ways, with a
 * second thread for the client's direction. The connection list and the stopping flag are guarded
 * by mu while the accept thread runs. Teardown depends on its order: end accepting, shut the
 * sockets down, join the threads, then free the credentials that the sessions use.
 */
#include "base/common.h"

#include "support/https_server.h"

#include <gnutls/gnutls.h>

#include <array>
#include <fstream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/scratch.h"
#include "tlsutil/selfsigned.h"

namespace tarn::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One TLS connection and its plain twin towards the HTTP server. Each is
// served by blocking calls on threads of its own; shutting the sockets down
// ends them.
struct relayConn {
  explicit relayConn(asio::io_context& io) : tls(io), plain(io) {}
  tcp::socket tls;
  tcp::socket plain;
  std::thread thread;
};

// GnuTLS takes 0 as end of stream and -1 as failure, so an orderly close by the peer must be told
// apart from other errors. A short read is fine.
ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  auto* s = static_cast<tcp::socket*>(p);
  boost::system::error_code ec;
  size_t got = s->read_some(asio::buffer(data, n), ec);
  if (ec == asio::error::eof) return 0;
  if (ec) return -1;
  return ssize_t(got);
}

// asio::write repeats until the whole buffer is out, so success always reports n and never a
// partial count.
ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* s = static_cast<tcp::socket*>(p);
  boost::system::error_code ec;
  size_t sent = asio::write(*s, asio::buffer(data, n), ec);
  if (ec) return -1;
  return ssize_t(sent);
}

}  // namespace

struct HttpsServer::Impl {
  HttpServer http;
  tarn::testing_support::TempDir dir;
  std::string caFile;
  gnutls_certificate_credentials_t cred = nullptr;

  // Declared before the acceptor and the connections, so it outlives the sockets built on it.
  asio::io_context io;  // only for the sockets; every call on them blocks
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread acceptThread;

  std::mutex mu;
  bool stopping = false;
  // Threads hold raw pointers to the entries, so these stay put on the heap. An entry remains
  // after serve() returns, until the destructor joins its thread.
  std::list<std::unique_ptr<relayConn>> conns;

  void acceptLoop() {
    for (;;) {
      auto c = std::make_unique<relayConn>(io);
      boost::system::error_code ec;
      acceptor.accept(c->tls, ec);
      // Taken only after accept returns; held across the blocking call, it would keep the
      // destructor from setting stopping.
      std::lock_guard lk(mu);
      // Tested before ec, so the destructor's wake-up connection ends the loop instead of being
      // served.
      if (stopping) return;
      if (ec) continue;
      relayConn* raw = c.get();
      conns.push_back(std::move(c));
      raw->thread = std::thread([this, raw] { serve(*raw); });
    }
  }

  void serve(relayConn& c) {
    gnutls_session_t s = nullptr;
    if (gnutls_init(&s, GNUTLS_SERVER) < 0) return;
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_ptr(s, &c.tls);
    gnutls_transport_set_pull_function(s, pull);
    gnutls_transport_set_push_function(s, push);
    int rv = 0;
    // Non-fatal codes, such as an interrupted call or a warning alert, leave the handshake
    // resumable, so it is called again.
    do {
      rv = gnutls_handshake(s);
    } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
    boost::system::error_code ec;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), http.port());
    // Connecting only after the handshake means a client that rejects the certificate never shows
    // up at the HTTP server.
    if (rv >= 0) c.plain.connect(server, ec);
    if (rv >= 0 && !ec) {
      // Client to server on a thread of its own; server to client here.
      std::thread up([&] {
        std::array<char, 16384> buf;
        for (;;) {
          ssize_t n = gnutls_record_recv(s, buf.data(), buf.size());
          if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
          if (n <= 0) break;
          boost::system::error_code wec;
          asio::write(c.plain, asio::buffer(buf.data(), size_t(n)), wec);
          if (wec) break;
        }
        boost::system::error_code ignored;
        // Passes on the end of the client's data as a half-close, so the rest of a response can
        // still come back.
        c.plain.shutdown(tcp::socket::shutdown_send, ignored);
      });
      std::array<char, 16384> buf;
      for (;;) {
        size_t n = c.plain.read_some(asio::buffer(buf), ec);
        if (ec) break;
        if (gnutls_record_send(s, buf.data(), n) < 0) break;
      }
      gnutls_bye(s, GNUTLS_SHUT_WR);
      // The up thread uses s and c by reference, so it must finish before the session is freed. It
      // ends when the client closes or the destructor shuts the sockets down.
      up.join();
    }
    gnutls_deinit(s);
  }

  void start() {
    auto cert = tlsutil::makeSelfSigned({"127.0.0.1", "localhost"});
    if (!cert) throw std::runtime_error(cert.error().text);
    // Only the certificate is written out; the private key stays in memory.
    caFile = (dir.path / "server.pem").string();
    std::ofstream(caFile, std::ios::binary) << cert->certPEM;
    if (gnutls_certificate_allocate_credentials(&cred) < 0)
      throw std::runtime_error("https test server: no credentials");
    gnutls_datum_t cd{reinterpret_cast<unsigned char*>(cert->certPEM.data()), unsigned(cert->certPEM.size())};
    gnutls_datum_t kd{reinterpret_cast<unsigned char*>(cert->keyPEM.data()), unsigned(cert->keyPEM.size())};
    if (gnutls_certificate_set_x509_key_mem(cred, &cd, &kd, GNUTLS_X509_FMT_PEM) < 0)
      throw std::runtime_error("https test server: bad certificate");

    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Started last, because the accept and serve threads read cred without a lock.
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    // Wake the blocked accept with a connection of our own.
    {
      tcp::socket wake(io);
      boost::system::error_code ec;
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      // Not joinable when start() threw before launching it; the destructor still runs then, as
      // Impl itself was fully constructed.
      if (acceptThread.joinable()) acceptThread.join();
    }
    for (auto& c : conns) {
      boost::system::error_code ec;
      // Shutdown rather than close: blocked calls return while the descriptors stay valid for
      // threads still using them.
      c->tls.shutdown(tcp::socket::shutdown_both, ec);
      c->plain.shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& c : conns) {
      if (c->thread.joinable()) c->thread.join();
    }
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }
HttpsServer::~HttpsServer() = default;

HttpServer& HttpsServer::http() { return impl_->http; }
uint16_t HttpsServer::port() const { return impl_->port; }
// By name: Windows' TLS layer matches a host against the certificate's DNS
// names only, never its IP addresses.
std::string HttpsServer::base() const { return "https://localhost:" + std::to_string(impl_->port); }
std::string HttpsServer::url(std::string_view path) const { return base() + std::string(path); }
const std::string& HttpsServer::caFile() const { return impl_->caFile; }

}  // namespace tarn::testsupport
