// The TLS side of a relay connection: TLS 1.3 only, the relay's application
// protocols, and peer authentication by SPKI pin (or, without a pin, by the
// system's trusted roots and the front's host name).
//
//   auto cfg = tlsutil::Client(pin);                       // plain value
//   auto s = tlsutil::ClientSession::make(cfg, host, getConn, &myConn);
//   ngtcp2_conn_set_tls_native_handle(conn, (*s)->native());
//   ...handshake...; (*s)->pinMismatch() tells why a handshake failed.
#pragma once
#include "base/error.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::tlsutil {

inline constexpr std::string_view kALPN6 = "tarn-relay/6";
inline constexpr std::string_view kALPN5 = "tarn-relay/5";
// TLS 1.2 must be off entirely: a peer that sees it offered answers
// protocol_version.
inline constexpr std::string_view kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

struct ClientConfig {
  std::string pin;                // empty: verify against the system's roots
  std::vector<std::string> alpn;  // offered in this order
  std::string priority;           // GnuTLS priority string
};

// The launcher's client configuration for a front with the given pin.
ClientConfig Client(std::string pin);

// One client TLS session of one QUIC connection. The GnuTLS session's
// pointer leads back to the ngtcp2 connection (the crypto helper requires
// that) and to this object, so it must stay where make() put it.
class ClientSession {
 public:
  // serverName: the front's host (name or IP literal, without brackets).
  // getConn/user: the ngtcp2 connection lookup handed to the crypto helper.
  static Result<std::unique_ptr<ClientSession>> make(const ClientConfig& cfg, std::string_view serverName,
                                                     ngtcp2_crypto_get_conn getConn, void* user);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  gnutls_session_t native() const { return session_; }
  // True once the pin check refused the front's certificate.
  bool pinMismatch() const { return pinMismatch_; }
  // The negotiated application protocol; empty before the handshake.
  std::string alpn() const;

 private:
  // The GnuTLS session's pointer: ngtcp2's helper reads it as the conn ref,
  // the verify callback as this whole struct (conn is its first member).
  struct Ref {
    ngtcp2_crypto_conn_ref conn;
    ClientSession* self;
  };

  ClientSession() = default;
  static int verify(gnutls_session_t session);

  Ref ref_{};

  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string pin_;
  std::string host_;  // GnuTLS keeps a pointer to it for the session's life
  bool pinMismatch_ = false;
};

}  // namespace tarn::tlsutil
