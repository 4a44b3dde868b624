#include "token/token.h"

#include <nettle/eddsa.h>

#include "proto/base64.h"
#include "proto/json_read.h"

namespace tarn::token {

Result<Claims> ReadClaims(std::string_view json) {
  proto::JsonReader r(json);
  Claims c;
  if (auto st = r.Begin(); !st) return fail(st.error());
  if (!r.TakeNull()) {
    auto st = r.Object("payload", [&](std::string key) -> Status {
      switch (proto::MatchKey(key, {"sid", "iat", "exp"})) {
        case 0: return proto::Assign(c.SID, r.Text("sid"));
        case 1: return proto::Assign(c.Iat, r.Int("iat"));
        case 2: return proto::Assign(c.Exp, r.Int("exp"));
        default: return r.Skip();
      }
    });
    if (!st) return fail(st.error());
  }
  if (auto st = r.End(); !st) return fail(st.error());
  return c;
}

Result<Claims> Verify(std::span<const uint8_t> key, std::string_view tok,
                      std::chrono::system_clock::time_point now) {
  size_t dot = tok.find('.');
  if (dot == std::string_view::npos) return fail(std::string(errMalformed));
  std::string_view payload = tok.substr(0, dot);

  auto sig = proto::DecodeRawURLBase64(tok.substr(dot + 1));
  if (!sig || sig->size() != ED25519_SIGNATURE_SIZE || key.size() != ED25519_KEY_SIZE ||
      ed25519_sha512_verify(key.data(), payload.size(), reinterpret_cast<const uint8_t*>(payload.data()),
                            sig->data()) != 1) {
    return fail(std::string(errBadSignature));
  }

  auto json = proto::DecodeRawURLBase64(payload);
  if (!json) return fail(std::string(errBadPayload));

  auto claims = ReadClaims(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!claims) return fail(std::string(errBadPayloadJSON));

  auto nowSec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (!(claims->Exp > nowSec)) return fail(std::string(errExpired));
  return claims;
}

}  // namespace tarn::token
