#include "devsign.h"

#include <nettle/eddsa.h>

#include <optional>
#include <span>

#include "proto/base64.h"

namespace tarn::portal {
namespace {

std::optional<Seed> decodeSeed(std::string_view b64) {
  auto bytes = proto::DecodeStdBase64(b64);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Seed s{};
  std::copy(bytes->begin(), bytes->end(), s.begin());
  return s;
}

}  // namespace

const Seed* discoverySeed() {
  static const std::optional<Seed> seed = decodeSeed(TARN_DEV_DISCOVERY_SEED);
  return seed ? &*seed : nullptr;
}

const Seed* tokenSeed() {
  static const std::optional<Seed> seed = decodeSeed(TARN_DEV_TOKEN_SEED);
  return seed ? &*seed : nullptr;
}

std::array<uint8_t, 32> publicKey(const Seed& seed) {
  std::array<uint8_t, 32> pub{};
  ed25519_sha512_public_key(pub.data(), seed.data());
  return pub;
}

std::string signDocument(std::string_view signingInput, const Seed& seed) {
  auto pub = publicKey(seed);
  std::array<uint8_t, 64> sig{};
  ed25519_sha512_sign(pub.data(), seed.data(), signingInput.size(),
                      reinterpret_cast<const uint8_t*>(signingInput.data()), sig.data());
  constexpr std::string_view emptySig = R"("sig":""})";
  std::string doc(signingInput);
  if (!doc.ends_with(emptySig)) return doc;  // not a canonical form: left unsigned
  doc.resize(doc.size() - 2);                // keep the opening quote of the value
  doc += proto::EncodeStdBase64(std::span<const uint8_t>(sig)) + "\"}";
  return doc;
}

}  // namespace tarn::portal
