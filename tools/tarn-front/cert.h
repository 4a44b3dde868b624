// The front's TLS identity: a fresh self-signed ECDSA P-256 certificate, or a
// certificate and key loaded from PEM files, with its SPKI pin.
#pragma once
#include "base/common.h"

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarn::front {

class Identity {
 public:
  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  gnutls_certificate_credentials_t cred = nullptr;
  // Standard base64 of the SHA-256 of the leaf's DER SubjectPublicKeyInfo.
  std::string pin;
  // Where stateless reset tokens come from: derived from the private key, so
  // every front process with the same key can end the same connections.
  std::array<uint8_t, 32> resetSecret{};
};

// Empty file names make a new self-signed certificate for "localhost",
// 127.0.0.1 and ::1.
Status loadIdentity(Identity& id, const std::string& certFile, const std::string& keyFile);

}  // namespace tarn::front
