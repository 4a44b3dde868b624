// Keeps secrets out of what the diagnostics panel shows: the relay token,
// the DEV pre-shared key and the signed-in player's name are replaced by
// "[redacted]" wherever they appear, and so is anything shaped like a token
// or key, in case a secret the launcher no longer holds was logged earlier.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarn::app {

inline constexpr std::string_view kRedacted = "[redacted]";

// line with every occurrence of each non-empty secret, and every token- or
// key-shaped word, replaced by kRedacted.
std::string redact(std::string_view line, const std::vector<std::string>& secrets);

// The secrets the launcher holds now: the token (given text or the stored
// sign-in file), the stored sign-in's name and the pre-shared key.
std::vector<std::string> knownSecrets(const std::string& tokenText, const std::string& tokenFile,
                                      const std::string& psk);

}  // namespace tarn::app
