#include "base/common.h"

#include "tunnel/hint.h"

namespace tarn::tunnel {

Error errNoFront() { return Error{std::string(kNoFront), ErrKind::no_front}; }

// Wrapping keeps the kind, so a wrapped errNoFront is recognised too.
bool isNoFront(const Error& e) { return e.is(ErrKind::no_front); }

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
