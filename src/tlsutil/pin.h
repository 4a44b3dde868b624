// SPKI pins: the standard base64 text (padded, 44 characters) of the SHA-256
// digest of a certificate's DER-encoded SubjectPublicKeyInfo. Discovery
// documents carry the same text per front.
#pragma once
#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarn::tlsutil {

// The text of errTLSPin: a front's leaf certificate did not parse or its
// pin differs from the expected one.
inline constexpr std::string_view kPinMismatch = "tlsutil: SPKI pin mismatch";

// errTLSPin as an error value.
Error errTLSPin();

// The pin of a DER-encoded X.509 certificate.
Result<std::string> SPKIPin(std::span<const uint8_t> certDER);

// The pin of a PEM-encoded certificate (the first one in the text).
Result<std::string> SPKIPinPEM(std::string_view certPEM);

}  // namespace tarn::tlsutil
