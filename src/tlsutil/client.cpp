#include "tlsutil/client.h"

#include "tlsutil/pin.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <type_traits>

namespace tarn::tlsutil {

ClientConfig Client(std::string pin) {
  return ClientConfig{std::move(pin), {std::string(kALPN6), std::string(kALPN5)}, std::string(kPriority)};
}

namespace {

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error tlsFail(std::string_view what, int rv) {
  return Error{std::string("tlsutil: ") + std::string(what) + ": " + gnutls_strerror(rv)};
}

}  // namespace

int ClientSession::verify(gnutls_session_t session) {
  static_assert(std::is_standard_layout_v<Ref>);
  auto* self = static_cast<Ref*>(gnutls_session_get_ptr(session))->self;
  // Only the leaf counts: its key is the one the handshake proves.
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    self->pinMismatch_ = true;
    return -1;
  }
  auto pin = SPKIPin({certs[0].data, certs[0].size});
  if (!pin || *pin != self->pin_) {
    self->pinMismatch_ = true;
    return -1;
  }
  return 0;
}

Result<std::unique_ptr<ClientSession>> ClientSession::make(const ClientConfig& cfg,
                                                           std::string_view serverName,
                                                           ngtcp2_crypto_get_conn getConn, void* user) {
  std::unique_ptr<ClientSession> s(new ClientSession());
  s->ref_.conn.get_conn = getConn;
  s->ref_.conn.user_data = user;
  s->ref_.self = s.get();
  s->pin_ = cfg.pin;
  s->host_ = std::string(serverName);
  const std::string& host = s->host_;

  // Credentials are needed even when the pin alone decides.
  if (int rv = gnutls_certificate_allocate_credentials(&s->cred_); rv < 0)
    return fail(tlsFail("credentials", rv));
  if (cfg.pin.empty()) {
    if (int rv = gnutls_certificate_set_x509_system_trust(s->cred_); rv < 0)
      return fail(tlsFail("system trust", rv));
  }
  if (int rv = gnutls_init(&s->session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0)
    return fail(tlsFail("init", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(s->session_) != 0)
    return fail("tlsutil: cannot prepare the session for QUIC");
  if (int rv = gnutls_priority_set_direct(s->session_, cfg.priority.c_str(), nullptr); rv < 0)
    return fail(tlsFail("priority", rv));
  if (int rv = gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->cred_); rv < 0)
    return fail(tlsFail("credentials", rv));

  std::vector<gnutls_datum_t> protos;
  for (const auto& p : cfg.alpn)
    protos.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  if (!protos.empty()) {
    if (int rv = gnutls_alpn_set_protocols(s->session_, protos.data(), static_cast<unsigned>(protos.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rv < 0)
      return fail(tlsFail("alpn", rv));
  }
  // Server names carry host names only; an IP literal goes without one.
  if (!host.empty() && !isIPLiteral(host)) {
    if (int rv = gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, host.data(), host.size()); rv < 0)
      return fail(tlsFail("server name", rv));
  }

  if (cfg.pin.empty()) {
    gnutls_session_set_verify_cert(s->session_, s->host_.c_str(), 0);
  } else {
    gnutls_session_set_verify_function(s->session_, &ClientSession::verify);
  }
  gnutls_session_set_ptr(s->session_, &s->ref_);
  return s;
}

ClientSession::~ClientSession() {
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::string ClientSession::alpn() const {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session_, &p) != 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace tarn::tlsutil
