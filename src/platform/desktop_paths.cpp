// Path texts under either system's rules. Pure, so both rule sets are
// tested on every build machine.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tarn::platform {
namespace {

bool isSep(char c, PathRules r) { return c == '/' || (r == PathRules::windows && c == '\\'); }

// The length of a Windows volume prefix: "C:" or "\\server\share".
size_t volumeLength(std::string_view p) {
  // Only an ASCII letter before the colon makes a drive, so "1:" has no volume.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return 2;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 5 && sep(p[0]) && sep(p[1]) && !sep(p[2])) {
    size_t i = 2;
    while (i < p.size() && !sep(p[i])) ++i;
    // "\\server" or "\\server\" names no share, so it has no volume and is treated as an ordinary
    // rooted path.
    if (i + 1 >= p.size()) return 0;
    size_t shareStart = ++i;
    while (i < p.size() && !sep(p[i])) ++i;
    if (i == shareStart) return 0;
    // The length stops before the separator after the share: "\\srv\pub\x" gives 9, leaving "\x"
    // as the rooted rest.
    return i;
  }
  return 0;
}

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower case of the alphabets that user and folder names commonly use
// (Latin, Greek, Cyrillic), the way the Windows file system matches them.
uint32_t foldChar(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // U+00D7, the multiplication sign, sits among the capital letters but has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // The lower case of U+0178 lies outside the block handled below, so it must be caught first.
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs upper/lower as even/odd, shifted by one
    // between U+0139 and U+0148 and from U+0179 on.
    bool shifted = (c >= 0x139 && c <= 0x148) || c >= 0x179;
    // For example U+0100 is even and folds to U+0101, while U+0139 is in a shifted run, is odd and
    // folds to U+013A.
    bool upper = shifted ? (c % 2 == 1) : (c % 2 == 0);
    return upper ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

// Decodes each UTF-8 sequence, folds the character and encodes it again. The bytes C3 89 give
// U+00C9, which folds to U+00E9 and is written as C3 A9. Malformed bytes pass through unchanged,
// so bad input never fails.
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out += s[i++];  // not UTF-8: compared as the byte it is
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t c = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      // Only the first byte is consumed, so a valid character starting right after it is still
      // decoded.
      out += s[i++];
      continue;
    }
    appendUtf8(out, foldChar(c));
    i += len;
  }
  return out;
}

std::string comparable(std::string_view p, PathRules r) {
  std::string c = cleanPath(p, r);
  return r == PathRules::windows ? fold(c) : c;
}

}  // namespace

// Splits off the volume, reduces the rest to a stack of elements and joins them again.
// "C:/Games/./x/../Tarn/" has volume "C:" and is rooted; "x" is pushed and popped, giving
// "C:\Games\Tarn". The elements are views into the caller's text until they are joined.
std::string cleanPath(std::string_view p, PathRules rules) {
  const bool win = rules == PathRules::windows;
  const char sep = win ? '\\' : '/';
  std::string volume;
  if (win) {
    size_t v = volumeLength(p);
    volume = std::string(p.substr(0, v));
    for (char& c : volume)
      if (c == '/') c = '\\';
    p.remove_prefix(v);
  }
  const bool rooted = !p.empty() && isSep(p[0], rules);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isSep(p[i], rules)) ++i;
    size_t start = i;
    while (i < p.size() && !isSep(p[i], rules)) ++i;
    std::string_view part = p.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it. With no name left it is dropped under a root ("/../a"
      // gives "/a") but kept in a relative path ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  // The root separator keeps "C:\x" apart from "C:x", which is relative to the drive's current
  // folder.
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out.append(parts[k]);
  }
  if (parts.empty() && !rooted) out += '.';
  // A UNC volume is a root on its own; "\\server\share" gets no "." added.
  if (win && volume.size() > 2 && parts.empty() && !rooted) out = volume;
  return out;
}

bool samePath(std::string_view a, std::string_view b, PathRules rules) {
  return comparable(a, rules) == comparable(b, rules);
}

bool pathWithin(std::string_view inner, std::string_view outer, PathRules rules) {
  std::string in = comparable(inner, rules);
  std::string out = comparable(outer, rules);
  if (in == out) return true;
  // A root such as "/" or "C:\" already ends in its separator, so a plain prefix test is enough.
  if (!out.empty() && isSep(out.back(), rules)) return in.starts_with(out);
  // The separator after the prefix is required, otherwise "/opt/game2" would count as lying within
  // "/opt/game".
  return in.size() > out.size() && in.starts_with(out) && isSep(in[out.size()], rules);
}

bool isRootPath(std::string_view p, PathRules rules) {
  std::string c = cleanPath(p, rules);
  if (rules == PathRules::posix) return c == "/";
  size_t v = volumeLength(c);
  std::string_view rest = std::string_view(c).substr(v);
  // cleanPath keeps a separator that follows the share, so both spellings of the root can arrive
  // here.
  if (v > 2) return rest.empty() || rest == "\\";  // \\server\share
  return rest == "\\";                             // "C:\" or "\" alone
}

std::string parentPath(std::string_view p, PathRules rules) {
  std::string c = cleanPath(p, rules);
  // A root is its own parent, so a loop climbing through parents must stop when the path no longer
  // changes.
  if (isRootPath(c, rules)) return c;
  size_t v = rules == PathRules::windows ? volumeLength(c) : 0;
  size_t cut = std::string::npos;
  // The search stops at the volume's end, so the separators inside "\\server\share" are never
  // taken as the cut.
  for (size_t i = c.size(); i-- > v;) {
    if (isSep(c[i], rules)) {
      cut = i;
      break;
    }
  }
  // Without a separator the parent is the current folder, on that drive if one is named: "C:x"
  // gives "C:.".
  if (cut == std::string::npos) return v > 0 ? c.substr(0, v) + "." : ".";
  // For "C:\x" both cut and v are 2; keeping one more character gives "C:\" rather than the
  // drive-relative "C:".
  if (cut == v) return c.substr(0, v + 1);  // the root itself
  return c.substr(0, cut);
}

}  // namespace tarn::platform
