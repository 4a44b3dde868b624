#include "base/common.h"

#include "tunnel/hint.h"

namespace tarn::tunnel {

Error errNoFront() { return Error{std::string(kNoFront)}; }

// Wrapping prefixes the text ("prefix: cause"), so a wrapped errNoFront ends
// with its text right after a ": ".
bool isNoFront(const Error& e) {
  std::string_view t = e.text;
  if (t == kNoFront) return true;
  if (t.size() < kNoFront.size() + 2 || !t.ends_with(kNoFront)) return false;
  return t.substr(t.size() - kNoFront.size() - 2, 2) == ": ";
}

std::string failureHint(const Error& e) {
  if (isNoFront(e)) return std::string(kHintNoFront);
  // QUIC's CRYPTO_ERROR range carries TLS alerts, among them the refusal of
  // every offered application protocol and a failed pin check.
  if (e.is(ErrKind::transport) && e.code >= 0x100 && e.code <= 0x1ff) {
    return std::string(kHintVersion);
  }
  if (e.is(ErrKind::deadline)) return std::string(kHintFirewall);
  return std::string(kHintLost);
}

}  // namespace tarn::tunnel
