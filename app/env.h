// Environment variables and the values resolved from them. Every variable
// here counts as absent when it is unset or set to the empty string.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarn::app {

struct Options;

// Why an integer text did not read.
enum class IntError { syntax, range };

// s as a signed 64-bit integer: an optional sign, then decimal digits; with
// prefixes, "0x" means hexadecimal, "0o" or a leading "0" octal and "0b"
// binary. Nothing else is allowed (no blanks, no separators).
std::expected<int64_t, IntError> parseInt(std::string_view s, bool prefixes);

// The value of k when it is set and non-empty, else def.
std::string envOr(const char* k, std::string_view def);

// The value of k read as a decimal integer when it is non-empty and reads
// cleanly, else def.
int64_t envInt(const char* k, int64_t def);

// s read as a decimal integer, or def when it does not read cleanly.
int64_t atoiOr(std::string_view s, int64_t def);

// The knock port before the command line: "TARN_KNOCK_PORT" when it reads,
// else the build setting, else 0 (no knock).
int64_t defaultKnockPort();

// The relay token text: -token, else "TARN_TOKEN"; used exactly as given
// (possibly empty), never trimmed.
std::string tokenText(const Options& opts);

// The settings that have no command-line option, each from its environment
// variable or else its build setting.
struct Settings {
  std::string psk;               // "TARN_PSK", else PSK
  std::string discoveryAuthURL;  // "TARN_DISCOVERY_AUTH", else DiscoveryAuthURL
  std::string statusURL;         // "TARN_STATUS_URL", else StatusURL
  std::string linksURL;          // "TARN_LINKS_URL", else LinksURL
  std::string releaseURL;        // "TARN_RELEASE_URL", else ReleaseURL
};

Settings readSettings();

}  // namespace tarn::app
