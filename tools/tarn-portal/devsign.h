// Signing with the development keys: the discovery document with the
// discovery seed, the access document and relay tokens with the token seed.
// Both seeds are compiled in from tools/dev-keys.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::portal {

using Seed = std::array<uint8_t, 32>;

// The compiled-in seeds; all zero when one does not decode (the build
// supplies them, so that would be a broken build, answered with 500).
const Seed* discoverySeed();
const Seed* tokenSeed();

// The public key that belongs to seed.
std::array<uint8_t, 32> publicKey(const Seed& seed);

// The signed document: signingInput is a document's canonical form, which
// ends in "sig":""}; the answer is that form with the standard base64
// Ed25519 signature of signingInput in "sig".
std::string signDocument(std::string_view signingInput, const Seed& seed);

}  // namespace tarn::portal
