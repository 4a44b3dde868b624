// Relay tokens: "<payload>.<signature>", both base64url without padding, the
// payload being the JSON claims and the signature an Ed25519 signature, by
// the token key, over the payload characters as received.
#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::token {

struct Claims {
  std::string SID;  // the player's identity
  int64_t Iat = 0;  // issue time, Unix seconds; not checked
  int64_t Exp = 0;  // expiry, Unix seconds
};

inline constexpr std::string_view errMalformed = "token: malformed";
inline constexpr std::string_view errBadSignature = "token: bad signature";
inline constexpr std::string_view errBadPayload = "token: bad payload";
inline constexpr std::string_view errBadPayloadJSON = "token: bad payload json";
inline constexpr std::string_view errExpired = "token: expired";

// Checks the signature first, then the payload, then the expiry: a token is
// accepted only while Exp is greater than now in whole seconds. The key is
// the 32-byte token key; any other length fails as a bad signature.
Result<Claims> Verify(std::span<const uint8_t> key, std::string_view tok,
                      std::chrono::system_clock::time_point now);

// Reads the claims JSON (a null document gives empty claims).
Result<Claims> ReadClaims(std::string_view json);

}  // namespace tarn::token
