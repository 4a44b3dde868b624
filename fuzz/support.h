// What the harnesses of the signed documents, the tokens and the JSON feeds
// share: the vectors' key, a signing key of their own, and the entry point's
// reading of the input as text.
#pragma once
#include "base/common.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nettle/eddsa.h>

namespace tarn::fuzz {

// The public key the documents and tokens of the test vectors are signed with.
inline constexpr std::string_view kVectorsKey = "H8+2KuOS0h45uOq9qOE+mhIrkC2BJiGFZYo1MbJxrtc=";

// A key pair made from a fixed pattern (byte i of the private key is
// base ^ (i * step)), so runs repeat, and what a harness signs with it gets
// past the signature check to the checks behind it.
struct Signer {
  std::array<uint8_t, ED25519_KEY_SIZE> priv{};
  std::array<uint8_t, ED25519_KEY_SIZE> pub{};

  Signer(uint8_t base, uint8_t step) {
    for (size_t i = 0; i < priv.size(); ++i) priv[i] = uint8_t(base ^ (i * step));
    ed25519_sha512_public_key(pub.data(), priv.data());
  }

  std::array<uint8_t, ED25519_SIGNATURE_SIZE> signature(std::string_view msg) const {
    std::array<uint8_t, ED25519_SIGNATURE_SIZE> sig{};
    ed25519_sha512_sign(pub.data(), priv.data(), msg.size(), reinterpret_cast<const uint8_t*>(msg.data()),
                        sig.data());
    return sig;
  }
};

// Runs every check over the input read as text; the engine's answer.
template <class... Check>
int checkText(const uint8_t* data, size_t size, Check... checks) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (checks(text), ...);
  return 0;
}

}  // namespace tarn::fuzz
