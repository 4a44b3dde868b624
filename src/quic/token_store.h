// Address-validation tokens (NEW_TOKEN) kept across connections, so the next
// dial to a front can skip the server's address validation round trip.
// Least-recently-used over origins, a few tokens per origin; each token is
// used once. Safe to share between threads.
#pragma once
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::quic {

class TokenStore {
 public:
  TokenStore(size_t maxOrigins, size_t tokensPerOrigin)
      : maxOrigins_(maxOrigins), perOrigin_(tokensPerOrigin) {}

  // Keeps token for origin as its newest; the origin's oldest token goes when
  // it has too many, the least recently used origin when there are too many.
  void put(const std::string& origin, std::vector<uint8_t> token);
  // Takes the newest token of origin, if any.
  std::optional<std::vector<uint8_t>> pop(const std::string& origin);

 private:
  struct Origin {
    std::string name;
    std::list<std::vector<uint8_t>> tokens;  // newest first
  };
  std::list<Origin>::iterator find(const std::string& origin);

  std::mutex mu_;
  size_t maxOrigins_;
  size_t perOrigin_;
  std::list<Origin> origins_;  // most recently used first
};

}  // namespace tarn::quic
