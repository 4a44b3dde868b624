#include "app/env.h"

#include <cstdlib>
#include <limits>

#include "app/options.h"
#include "build_settings.h"

namespace tarn::app {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

std::expected<int64_t, IntError> parseInt(std::string_view s, bool prefixes) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (prefixes && s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }
  if (s.empty()) return std::unexpected(IntError::syntax);
  // Accumulate the magnitude unsigned so the most negative value still fits.
  const uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t mag = 0;
  bool overflow = false;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return std::unexpected(IntError::syntax);
    if (overflow) continue;  // keep checking the syntax of the rest
    if (mag > (limit - uint64_t(d)) / uint64_t(base)) {
      overflow = true;
      continue;
    }
    mag = mag * uint64_t(base) + uint64_t(d);
  }
  if (overflow) return std::unexpected(IntError::range);
  if (neg)
    return mag == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                    : -int64_t(mag);
  return int64_t(mag);
}

std::string envOr(const char* k, std::string_view def) {
  const char* v = std::getenv(k);
  if (v && *v) return v;
  return std::string(def);
}

int64_t envInt(const char* k, int64_t def) {
  const char* v = std::getenv(k);
  if (!v || !*v) return def;
  return atoiOr(v, def);
}

int64_t atoiOr(std::string_view s, int64_t def) {
  auto n = parseInt(s, false);
  return n ? *n : def;
}

int64_t defaultKnockPort() { return envInt("TARN_KNOCK_PORT", atoiOr(build::KnockPort, 0)); }

std::string tokenText(const Options& opts) {
  if (!opts.token.empty()) return opts.token;
  return envOr("TARN_TOKEN", "");
}

Settings readSettings() {
  return Settings{
      .psk = envOr("TARN_PSK", build::PSK),
      .discoveryAuthURL = envOr("TARN_DISCOVERY_AUTH", build::DiscoveryAuthURL),
      .statusURL = envOr("TARN_STATUS_URL", build::StatusURL),
      .linksURL = envOr("TARN_LINKS_URL", build::LinksURL),
      .releaseURL = envOr("TARN_RELEASE_URL", build::ReleaseURL),
  };
}

}  // namespace tarn::app
