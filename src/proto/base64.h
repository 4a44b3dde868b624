// Base64 in the two forms the launcher meets: standard with padding (keys,
// document signatures, pins) and URL-safe without padding (relay tokens).
// Decoding is strict: exact alphabet, exact padding, no white space and no
// stray bits in the last character, so one value has exactly one spelling.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::proto {

using Bytes = std::vector<uint8_t>;

std::optional<Bytes> DecodeStdBase64(std::string_view text);
std::string EncodeStdBase64(std::span<const uint8_t> data);
std::string EncodeStdBase64(std::string_view data);

std::optional<Bytes> DecodeRawURLBase64(std::string_view text);
std::string EncodeRawURLBase64(std::span<const uint8_t> data);
std::string EncodeRawURLBase64(std::string_view data);

}  // namespace tarn::proto
