// Relay tokens over arbitrary input. Byte 0 picks what the rest is:
//
//   0: a whole token, checked with the vectors' key at the vectors' time;
//   1: the claims JSON, which the harness encodes and signs with a key of its
//      own, so the payload checks are reached past the signature;
//   2: the payload part exactly as received (any bytes), signed over as is,
//      so the strict base64url decoding is reached past the signature.
//
// Every answer is the claims or one of the known errors, the checks come in
// their order (signature, payload, JSON, expiry), a token is accepted only
// while it has not expired, and a changed signature or a wrong key never
// verifies.
#include "base/common.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "support.h"
#include "proto/base64.h"
#include "token/token.h"

using namespace tarn;

namespace {

// The time of the token test vectors (their key: fuzz::kVectorsKey).
using fuzz::kVectorsKey;
constexpr int64_t kNow = 1700000000;

const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

const fuzz::Signer& signer() {
  static const fuzz::Signer s(0xa5, 13);
  return s;
}

// The token "<payload>.<signature over payload>".
std::string makeToken(const fuzz::Signer& s, std::string_view payload) {
  auto sig = s.signature(payload);
  return std::string(payload) + "." + proto::EncodeRawURLBase64(std::span<const uint8_t>(sig));
}

bool known(const std::string& t) {
  return t == token::errMalformed || t == token::errBadSignature || t == token::errBadPayload ||
         t == token::errBadPayloadJSON || t == token::errExpired;
}

Result<token::Claims> verify(std::span<const uint8_t> key, std::string_view tok) {
  auto c = token::Verify(key, tok, now);
  if (c) {
    FUZZ_CHECK(c->Exp > kNow);
  } else {
    FUZZ_CHECK(known(c.error().text));
  }
  return c;
}

// What a token over this claims text must verify to.
void expectClaims(const Result<token::Claims>& got, std::string_view json) {
  auto want = token::ReadClaims(json);
  if (!want) {
    FUZZ_CHECK(!got && got.error().text == token::errBadPayloadJSON);
  } else if (want->Exp <= kNow) {
    FUZZ_CHECK(!got && got.error().text == token::errExpired);
  } else {
    FUZZ_CHECK(got && got->SID == want->SID && got->Iat == want->Iat && got->Exp == want->Exp);
  }
}

void wholeToken(std::string_view tok) {
  static const proto::Bytes key = *proto::DecodeStdBase64(kVectorsKey);
  auto c = verify(key, tok);
  if (tok.find('.') == std::string_view::npos) FUZZ_CHECK(!c && c.error().text == token::errMalformed);
  // Too short a key fails as a bad signature, whatever the token.
  auto shortKey = verify(std::span<const uint8_t>(key).first(31), tok);
  FUZZ_CHECK(!shortKey && (shortKey.error().text == token::errMalformed ||
                           shortKey.error().text == token::errBadSignature));
  if (!c) return;
  // A good token's payload reads as its claims.
  std::string_view payload = tok.substr(0, tok.find('.'));
  auto json = proto::DecodeRawURLBase64(payload);
  FUZZ_CHECK(json.has_value());
  expectClaims(c, std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  // Its last signature character changed, it no longer verifies.
  std::string changed(tok);
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  FUZZ_CHECK(!verify(key, changed));
}

void signedClaims(std::string_view json) {
  const auto& s = signer();
  std::string tok = makeToken(s, proto::EncodeRawURLBase64(json));
  expectClaims(verify(s.pub, tok), json);
  auto otherKey = s.pub;
  otherKey[json.size() % otherKey.size()] ^= 0x80;
  auto wrong = verify(otherKey, tok);
  FUZZ_CHECK(!wrong && wrong.error().text == token::errBadSignature);
}

void signedPayloadPart(std::string_view payload) {
  const auto& s = signer();
  auto c = verify(s.pub, makeToken(s, payload));
  if (payload.find('.') != std::string_view::npos) {
    // The token splits at the payload's own dot; what follows is no signature.
    FUZZ_CHECK(!c && c.error().text == token::errBadSignature);
    return;
  }
  auto json = proto::DecodeRawURLBase64(payload);
  if (!json) {
    FUZZ_CHECK(!c && c.error().text == token::errBadPayload);
    return;
  }
  // Strict decoding: the only text of these bytes is the one received.
  FUZZ_CHECK(proto::EncodeRawURLBase64(std::span<const uint8_t>(*json)) == payload);
  expectClaims(c, std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: wholeToken(rest); break;
    case 1: signedClaims(rest); break;
    default: signedPayloadPart(rest); break;
  }
  return 0;
}
