#include "proto/base64.h"

#include <nettle/base64.h>

namespace tarn::proto {
namespace {

bool stdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool urlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// nettle's decoder skips white space and is used here only after the text has
// been checked character by character; it still refuses leftover bits at the
// padding and a missing padding at the end.
std::optional<Bytes> nettleDecode(std::string_view text, bool url) {
  base64_decode_ctx ctx;
  if (url) {
    base64url_decode_init(&ctx);
  } else {
    base64_decode_init(&ctx);
  }
  Bytes out(BASE64_DECODE_LENGTH(text.size()) + 1);
  size_t n = out.size();
  if (!base64_decode_update(&ctx, &n, out.data(), text.size(), text.data())) return std::nullopt;
  if (!base64_decode_final(&ctx)) return std::nullopt;
  out.resize(n);
  return out;
}

std::string nettleEncode(std::span<const uint8_t> data, bool url) {
  base64_encode_ctx ctx;
  if (url) {
    base64url_encode_init(&ctx);
  } else {
    base64_encode_init(&ctx);
  }
  std::string out(BASE64_ENCODE_LENGTH(data.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
  size_t n = base64_encode_update(&ctx, out.data(), data.size(), data.data());
  n += base64_encode_final(&ctx, out.data() + n);
  out.resize(n);
  return out;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<Bytes> DecodeStdBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t body = text.size();
  while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  for (size_t i = 0; i < body; ++i) {
    if (!stdChar(text[i])) return std::nullopt;
  }
  return nettleDecode(text, false);
}

std::string EncodeStdBase64(std::span<const uint8_t> data) { return nettleEncode(data, false); }
std::string EncodeStdBase64(std::string_view data) { return nettleEncode(bytesOf(data), false); }

std::optional<Bytes> DecodeRawURLBase64(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    if (!urlChar(c)) return std::nullopt;
  }
  // nettle only knows the padded form; the padding it then checks is ours.
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  return nettleDecode(padded, true);
}

std::string EncodeRawURLBase64(std::span<const uint8_t> data) {
  std::string s = nettleEncode(data, true);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}
std::string EncodeRawURLBase64(std::string_view data) { return EncodeRawURLBase64(bytesOf(data)); }

}  // namespace tarn::proto
