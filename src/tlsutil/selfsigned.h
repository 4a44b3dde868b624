// Self-signed certificates for the development front and the tests: an
// ECDSA P-256 key and a certificate for the given names, made in memory.
#pragma once
#include "base/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::tlsutil {

struct SelfSigned {
  std::string certPEM;
  std::string keyPEM;
  std::vector<uint8_t> certDER;
  std::string pin;  // SPKIPin of the certificate
};

// hosts: DNS names and IP literals for the subjectAltName; the first one is
// also the common name. Valid from an hour ago for ten years.
Result<SelfSigned> makeSelfSigned(const std::vector<std::string>& hosts);

}  // namespace tarn::tlsutil
