#include "launch/steam.h"

#include <cctype>

namespace tarn::launch {
namespace {

constexpr std::string_view regValueMarker = "REG_SZ";
constexpr std::string_view steamExe = "steam.exe";

bool keptInSegment(unsigned char c) {
  if (std::isalnum(c) && c < 0x80) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@': return true;
    default: return false;
  }
}

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string_view trim(std::string_view s) {
  constexpr std::string_view blank = " \t\r";
  auto b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blank);
  return s.substr(b, e - b + 1);
}

// "C:" or "\\host\share", else empty.
std::string_view volumeName(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return p.substr(0, 2);
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isSep(p[n])) ++n;  // the host
    if (n + 1 < p.size() && !isSep(p[n + 1])) {
      ++n;
      while (n < p.size() && !isSep(p[n])) ++n;  // the share
      return p.substr(0, n);
    }
  }
  return {};
}

}  // namespace

std::string escapeSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string rungameAddress(std::string_view appID, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return "steam://rungameid/" + std::string(appID) + "//" + escapeSegment(joined);
}

std::string cleanWindowsPath(std::string_view path) {
  std::string_view vol = volumeName(path);
  std::string_view rest = path.substr(vol.size());
  bool rooted = !rest.empty() && isSep(rest[0]);

  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string_view e = rest.substr(start, i - start);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..")
        elems.pop_back();
      else if (!rooted)
        elems.push_back(e);
      continue;
    }
    elems.push_back(e);
  }

  std::string out(vol);
  for (char& c : out)
    if (c == '/') c = '\\';
  if (rooted) out += '\\';
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '\\';
    out += elems[k];
  }
  if (!rooted && elems.empty()) out += '.';
  return out;
}

std::string joinWindowsPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanWindowsPath(name);
  if (name.empty()) return cleanWindowsPath(dir);
  // "C:" joined with a name stays relative to that drive's current folder.
  if (dir.size() == 2 && dir[1] == ':') return cleanWindowsPath(std::string(dir) + std::string(name));
  return cleanWindowsPath(std::string(dir) + "\\" + std::string(name));
}

std::string steamFromRegQuery(std::string_view output) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    auto at = line.find(regValueMarker);
    if (at == std::string_view::npos) continue;
    std::string value(trim(line.substr(at + regValueMarker.size())));
    if (value.empty()) continue;
    for (char& c : value)
      if (c == '/') c = '\\';
    return joinWindowsPath(value, steamExe);
  }
  return {};
}

}  // namespace tarn::launch
