// UTF-8 decoding for the document rules and for quoting text in logs: a byte that does not begin a
// well-formed sequence (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF) counts on its own, so each such byte becomes one U+FFFD.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

inline constexpr char32_t replacementChar = 0xFFFD;

struct Rune {
  char32_t cp = replacementChar;
  size_t len = 1;  // bytes consumed: 1 for an invalid byte
  bool ok = false;
};

// The character that begins at s[i]; i must be below s.size().
Rune DecodeRune(std::string_view s, size_t i);

void AppendRune(std::string& out, char32_t cp);

}  // namespace tarn
