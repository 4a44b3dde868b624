// SHA-256 over data that arrives in pieces, written as 64 lower-case
// hexadecimal digits: the form the release manifest states digests in.
#pragma once
#include <nettle/sha2.h>

#include <string>
#include <string_view>

namespace tarn::update {

class Sha256 {
 public:
  Sha256() { sha256_init(&ctx_); }
  void add(std::string_view piece) {
    sha256_update(&ctx_, piece.size(), reinterpret_cast<const uint8_t*>(piece.data()));
  }
  // The digest of everything added; the object starts afresh afterwards.
  std::string hex() {
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, sizeof d, d);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof d);
    for (uint8_t b : d) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }

 private:
  sha256_ctx ctx_;
};

inline std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.add(data);
  return h.hex();
}

}  // namespace tarn::update
