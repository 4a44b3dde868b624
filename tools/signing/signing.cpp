/*
 * Turns a 32-byte Ed25519 seed, decoded from text or a file or drawn from GnuTLS's random source,
 * into signatures made with Nettle. Documents and tokens share one signing helper, which derives
 * the public key from the seed on each call, so callers keep only the seed. Loading or making a
 * seed can fail with an error; signing reports none.
 */
#include "signing/signing.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/eddsa.h>

#include <span>

#include "platform/desktop.h"
#include "proto/base64.h"
#include "proto/json_write.h"

namespace tarn::signing {
namespace {

std::string_view trimmed(std::string_view s) {
  const std::string_view ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  // All-blank text must leave here, because substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::array<uint8_t, 64> sign(std::string_view message, const Seed& seed) {
  const PublicKey pub = publicKey(seed);
  std::array<uint8_t, 64> sig{};
  ed25519_sha512_sign(pub.data(), seed.data(), message.size(),
                      reinterpret_cast<const uint8_t*>(message.data()), sig.data());
  return sig;
}

}  // namespace

Result<Seed> decodeSeed(std::string_view text) {
  auto bytes = proto::DecodeStdBase64(trimmed(text));
  // The size check must precede the copy: the array holds exactly 32 bytes and std::copy does not
  // check bounds.
  if (!bytes || bytes->size() != 32) return fail("not a key (standard base64 of a 32-byte Ed25519 seed)");
  Seed s{};
  std::copy(bytes->begin(), bytes->end(), s.begin());
  return s;
}

Result<Seed> readSeedFile(const std::string& path) {
  // A key file is one short line; anything much longer is something else.
  auto text = platform::readFileText(path, 4096);
  if (!text) return fail(wrap(path, text.error()));
  auto seed = decodeSeed(*text);
  if (!seed) return fail(wrap(path, seed.error()));
  return seed;
}

Result<Seed> newSeed() {
  Seed s{};
  if (gnutls_rnd(GNUTLS_RND_KEY, s.data(), s.size()) != 0) return fail("no random bytes from the system");
  return s;
}

PublicKey publicKey(const Seed& seed) {
  PublicKey pub{};
  ed25519_sha512_public_key(pub.data(), seed.data());
  return pub;
}

std::string signDocument(std::string_view signingInput, const Seed& seed) {
  constexpr std::string_view emptySig = R"("sig":""})";
  std::string doc(signingInput);
  if (!doc.ends_with(emptySig)) return doc;  // not a canonical form: left unsigned
  const auto sig = sign(signingInput, seed);
  // Dropping the last two characters turns "sig":""} into "sig":" so the 88 base64 characters of
  // the 64-byte signature go inside the quotes.
  doc.resize(doc.size() - 2);  // keep the opening quote of the value
  doc += proto::EncodeStdBase64(std::span<const uint8_t>(sig)) + "\"}";
  return doc;
}

std::string mintToken(std::string_view sid, int64_t iat, int64_t exp, const Seed& seed) {
  proto::JsonWriter w;
  w.BeginObject().Key("sid").String(sid).Key("iat").Int(iat).Key("exp").Int(exp);
  w.EndObject();
  const std::string payload = proto::EncodeRawURLBase64(w.str());
  // The signature covers the encoded payload text, not the JSON, so a verifier needs no
  // re-encoding.
  const auto sig = sign(payload, seed);
  return payload + "." + proto::EncodeRawURLBase64(std::span<const uint8_t>(sig));
}

}  // namespace tarn::signing
