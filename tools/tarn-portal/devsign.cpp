#include "devsign.h"

#include <optional>

namespace tarn::portal {
namespace {

std::optional<Seed> compiledIn(std::string_view text) {
  auto seed = signing::decodeSeed(text);
  return seed ? std::optional<Seed>(*seed) : std::nullopt;
}

}  // namespace

const Seed* discoverySeed() {
  static const std::optional<Seed> seed = compiledIn(TARN_DEV_DISCOVERY_SEED);
  return seed ? &*seed : nullptr;
}

const Seed* tokenSeed() {
  static const std::optional<Seed> seed = compiledIn(TARN_DEV_TOKEN_SEED);
  return seed ? &*seed : nullptr;
}

}  // namespace tarn::portal
