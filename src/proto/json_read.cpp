#include "proto/json_read.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "base/hex.h"

namespace tarn::proto {
namespace {

// The four hex digits of a \u escape at s[i..i+3], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Case folding for key matching. Besides A-Z, two characters outside ASCII
// fold onto letters of our keys: U+017F (long s) is a case form of "s" and
// U+212A (Kelvin sign) one of "k".
char32_t foldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x017F) return 's';
  if (c == 0x212A) return 'k';
  return c;
}

bool foldEqual(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    Rune r = DecodeRune(key, i);
    if (foldRune(r.cp) != foldRune(static_cast<unsigned char>(field[j]))) return false;
    i += r.len;
    ++j;
  }
  return i == key.size() && j == field.size();
}

}  // namespace

int MatchKey(std::string_view key, std::initializer_list<std::string_view> fields) {
  int i = 0;
  for (std::string_view f : fields) {
    if (key == f) return i;
    ++i;
  }
  i = 0;
  for (std::string_view f : fields) {
    if (foldEqual(key, f)) return i;
    ++i;
  }
  return -1;
}

void JsonReader::ws() {
  while (p_ < s_.size()) {
    char c = s_[p_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++p_;
  }
}

int JsonReader::peek() const { return p_ < s_.size() ? static_cast<unsigned char>(s_[p_]) : -1; }

std::unexpected<Error> JsonReader::syntax(std::string_view msg) const {
  return fail(fmt::format("proto: invalid json at offset {}: {}", p_, msg));
}

std::unexpected<Error> JsonReader::unexpected() const {
  int c = peek();
  if (c < 0) return syntax("unexpected end of input");
  if (c > 0x20 && c < 0x7F) return syntax(fmt::format("unexpected character '{}'", static_cast<char>(c)));
  return syntax(fmt::format("unexpected byte {:#04x}", c));
}

std::unexpected<Error> JsonReader::wrongType(std::string_view what, std::string_view want) const {
  return fail(fmt::format("proto: {} is not {}", quote(what), want));
}

bool JsonReader::startsValue() const {
  int c = peek();
  if (c == 't') return s_.substr(p_, 4) == "true";
  if (c == 'f') return s_.substr(p_, 5) == "false";
  if (c == 'n') return s_.substr(p_, 4) == "null";
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9');
}

std::unexpected<Error> JsonReader::mismatch(std::string_view what, std::string_view want) {
  if (startsValue()) return wrongType(what, want);
  // A broken literal is reported where it breaks.
  int c = peek();
  if (c == 't' || c == 'f' || c == 'n') {
    std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    size_t k = 0;
    while (p_ + k < s_.size() && k < word.size() && s_[p_ + k] == word[k]) ++k;
    p_ += k;
  }
  return unexpected();
}

Status JsonReader::Begin() {
  if (s_.starts_with("\xEF\xBB\xBF")) return fail("proto: byte order mark before the document");
  ws();
  if (p_ == s_.size()) return fail("proto: empty document");
  return {};
}

Status JsonReader::End() {
  ws();
  if (p_ != s_.size()) return syntax("text after the document");
  return {};
}

bool JsonReader::TakeNull() {
  ws();
  if (s_.substr(p_, 4) == "null") {
    p_ += 4;
    return true;
  }
  return false;
}

Status JsonReader::literal(std::string_view word) {
  if (s_.substr(p_, word.size()) != word) return mismatch("", "");
  p_ += word.size();
  return {};
}

Result<std::string> JsonReader::string() {
  ++p_;  // the opening quote
  std::string out;
  for (;;) {
    if (p_ >= s_.size()) return syntax("unexpected end of input in text");
    unsigned char c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      ++p_;
      return out;
    }
    if (c == '\\') {
      if (p_ + 1 >= s_.size()) return syntax("unexpected end of input in text");
      char e = s_[p_ + 1];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int cp = hex4(s_, p_ + 2);
          if (cp < 0) return syntax("invalid \\u escape in text");
          p_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Only a high surrogate directly followed by an escaped low one
            // makes a character; anything else leaves the lone half as U+FFFD
            // and reads what follows on its own.
            int lo = s_.substr(p_, 2) == "\\u" ? hex4(s_, p_ + 2) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              AppendRune(out, 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) + (lo - 0xDC00));
              p_ += 6;
            } else {
              AppendRune(out, replacementChar);
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            AppendRune(out, replacementChar);
          } else {
            AppendRune(out, static_cast<char32_t>(cp));
          }
          continue;
        }
        default: ++p_; return syntax("invalid escape in text");
      }
      p_ += 2;
      continue;
    }
    if (c < 0x20) return syntax("control character in text");
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p_;
      continue;
    }
    Rune r = DecodeRune(s_, p_);
    if (r.ok) {
      out.append(s_.substr(p_, r.len));
    } else {
      AppendRune(out, replacementChar);
    }
    p_ += r.len;
  }
}

Status JsonReader::number(bool& integral) {
  auto digit = [&] {
    int c = peek();
    return c >= '0' && c <= '9';
  };
  integral = true;
  if (peek() == '-') ++p_;
  if (peek() == '0') {
    ++p_;
  } else if (digit()) {
    while (digit()) ++p_;
  } else {
    return unexpected();
  }
  if (peek() == '.') {
    ++p_;
    integral = false;
    if (!digit()) return unexpected();
    while (digit()) ++p_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++p_;
    integral = false;
    if (peek() == '+' || peek() == '-') ++p_;
    if (!digit()) return unexpected();
    while (digit()) ++p_;
  }
  return {};
}

Result<std::string> JsonReader::Text(std::string_view what) {
  if (TakeNull()) return std::string();
  if (peek() == '"') return string();
  return mismatch(what, "a text");
}

Result<int64_t> JsonReader::Int(std::string_view what) {
  if (TakeNull()) return 0;
  int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t start = p_;
    bool integral = false;
    if (auto st = number(integral); !st) return fail(st.error());
    if (!integral) return wrongType(what, "an integer");
    int64_t v = 0;
    auto res = std::from_chars(s_.data() + start, s_.data() + p_, v);
    if (res.ec != std::errc() || res.ptr != s_.data() + p_) {
      return fail(fmt::format("proto: {} is out of the integer range", quote(what)));
    }
    return v;
  }
  return mismatch(what, "an integer");
}

Result<bool> JsonReader::Bool(std::string_view what) {
  if (TakeNull()) return false;
  if (peek() == 't') {
    if (auto st = literal("true"); !st) return fail(st.error());
    return true;
  }
  if (peek() == 'f') {
    if (auto st = literal("false"); !st) return fail(st.error());
    return false;
  }
  return mismatch(what, "a boolean");
}

Status JsonReader::Object(std::string_view what, const std::function<Status(std::string key)>& member) {
  ws();
  if (peek() != '{') {
    return mismatch(what, "an object");
  }
  ++p_;
  ws();
  if (peek() == '}') {
    ++p_;
    return {};
  }
  for (;;) {
    ws();
    if (peek() != '"') return unexpected();
    auto key = string();
    if (!key) return fail(key.error());
    ws();
    if (peek() != ':') return unexpected();
    ++p_;
    if (auto st = member(std::move(*key)); !st) return st;
    ws();
    if (peek() == ',') {
      ++p_;
      continue;
    }
    if (peek() == '}') {
      ++p_;
      return {};
    }
    return unexpected();
  }
}

Status JsonReader::Array(std::string_view what, const std::function<Status()>& element) {
  ws();
  if (peek() != '[') {
    return mismatch(what, "a list");
  }
  ++p_;
  ws();
  if (peek() == ']') {
    ++p_;
    return {};
  }
  for (;;) {
    if (auto st = element(); !st) return st;
    ws();
    if (peek() == ',') {
      ++p_;
      continue;
    }
    if (peek() == ']') {
      ++p_;
      return {};
    }
    return unexpected();
  }
}

Status JsonReader::Skip() {
  std::vector<char> open;  // the containers we are inside: '{' or '['
  for (;;) {
    // A value starts here.
    ws();
    int c = peek();
    bool done = true;  // whether the value ended (as opposed to a container opened)
    if (c == '{' || c == '[') {
      ++p_;
      ws();
      if (peek() == (c == '{' ? '}' : ']')) {
        ++p_;
      } else {
        open.push_back(static_cast<char>(c));
        done = false;
        if (c == '{') {
          if (peek() != '"') return unexpected();
          if (auto k = string(); !k) return fail(k.error());
          ws();
          if (peek() != ':') return unexpected();
          ++p_;
        }
      }
    } else if (c == '"') {
      if (auto t = string(); !t) return fail(t.error());
    } else if (c == 't') {
      if (auto st = literal("true"); !st) return st;
    } else if (c == 'f') {
      if (auto st = literal("false"); !st) return st;
    } else if (c == 'n') {
      if (auto st = literal("null"); !st) return st;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool integral = false;
      if (auto st = number(integral); !st) return st;
    } else {
      return unexpected();
    }
    if (!done) continue;
    // After a value: close containers until one continues with a comma.
    for (;;) {
      if (open.empty()) return {};
      ws();
      char top = open.back();
      if (peek() == ',') {
        ++p_;
        if (top == '{') {
          ws();
          if (peek() != '"') return unexpected();
          if (auto k = string(); !k) return fail(k.error());
          ws();
          if (peek() != ':') return unexpected();
          ++p_;
        }
        break;
      }
      if (peek() == (top == '{' ? '}' : ']')) {
        ++p_;
        open.pop_back();
        continue;
      }
      return unexpected();
    }
  }
}

}  // namespace tarn::proto
