// The signing side of the launcher's trust, which the launcher itself never
// needs: Ed25519 keys (a 32-byte private seed, kept as standard base64 text
// in a file of its own), documents signed over their canonical form, and
// relay tokens.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::signing {

using Seed = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;

// A seed from its text: standard base64 of 32 bytes, white space around it
// ignored.
Result<Seed> decodeSeed(std::string_view text);

// The seed kept in the file at path.
Result<Seed> readSeedFile(const std::string& path);

// A fresh seed from the system's random source.
Result<Seed> newSeed();

// The public key that belongs to seed.
PublicKey publicKey(const Seed& seed);

// The signed document: signingInput is a document's canonical form, which
// ends in "sig":""}; the answer is that form with the standard base64
// Ed25519 signature of signingInput in "sig". A text that is not such a
// form is returned as it is, unsigned.
std::string signDocument(std::string_view signingInput, const Seed& seed);

// A relay token for sid, issued at iat and expiring at exp (Unix seconds):
// the claims' JSON in base64url without padding, ".", and the Ed25519
// signature of those payload characters in base64url without padding.
std::string mintToken(std::string_view sid, int64_t iat, int64_t exp, const Seed& seed);

}  // namespace tarn::signing
