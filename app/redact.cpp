#include "app/redact.h"

#include <algorithm>

#include "platform/desktop.h"
#include "ui/login.h"

namespace tarn::app {
namespace {

// Letters, digits and the marks of base64, base64url and hex.
bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '+' || c == '/' || c == '=';
}

bool hasDigit(std::string_view w) {
  return std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A relay token ("<base64url>.<base64url>", the signature alone 86
// characters) or a long key-like run: 24 characters or more of the key
// alphabet with a digit in them, which no word, path or host name of our
// log lines is.
bool secretShaped(std::string_view w) {
  std::string_view run = w;
  if (auto dot = w.find('.'); dot != std::string_view::npos) {
    if (w.find('.', dot + 1) != std::string_view::npos) return false;  // a host name, a version
    const auto a = w.substr(0, dot), b = w.substr(dot + 1);
    if (a.size() >= 16 && b.size() >= 16) return true;
    return false;
  }
  return run.size() >= 24 && hasDigit(run);
}

// Replaces the words after a label that names a secret ("token=…",
// "psk: …", "Bearer …") whatever their shape.
constexpr std::string_view kLabels[] = {"token", "psk", "key", "bearer", "secret", "password"};

bool labelBefore(std::string_view line, std::size_t start) {
  // Skip back over separators (": ", "=", " ") to the preceding word.
  std::size_t i = start;
  int seps = 0;
  while (i > 0 && (line[i - 1] == ' ' || line[i - 1] == ':' || line[i - 1] == '=' || line[i - 1] == '"')) {
    --i;
    ++seps;
  }
  if (seps == 0) return false;
  std::size_t end = i;
  while (i > 0 && ((line[i - 1] >= 'a' && line[i - 1] <= 'z') || (line[i - 1] >= 'A' && line[i - 1] <= 'Z')))
    --i;
  std::string word(line.substr(i, end - i));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  for (auto l : kLabels) {
    if (word.size() >= l.size() && word.compare(word.size() - l.size(), l.size(), l) == 0) return true;
  }
  return false;
}

}  // namespace

std::string redact(std::string_view line, const std::vector<std::string>& secrets) {
  std::string s(line);
  // Longest first, so a secret that contains another goes whole.
  std::vector<std::string_view> known(secrets.begin(), secrets.end());
  std::sort(known.begin(), known.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (auto k : known) {
    if (k.empty()) continue;
    for (std::size_t at = s.find(k); at != std::string::npos; at = s.find(k, at + kRedacted.size()))
      s.replace(at, k.size(), kRedacted);
  }
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!keyChar(s[i]) && s[i] != '.') {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && (keyChar(s[j]) || s[j] == '.')) ++j;
    std::string_view w(s.data() + i, j - i);
    // A sentence's full stop is not part of the word.
    std::string_view trail;
    while (!w.empty() && w.back() == '.') {
      w.remove_suffix(1);
      trail = std::string_view(s.data() + i + w.size(), j - i - w.size());
    }
    if (w != kRedacted && !w.empty() && (secretShaped(w) || labelBefore(s, i)) &&
        w.find("[redacted]") == std::string_view::npos) {
      out += kRedacted;
    } else {
      out += w;
    }
    out += trail;
    i = j;
  }
  return out;
}

std::vector<std::string> knownSecrets(const std::string& tokenText, const std::string& tokenFile,
                                      const std::string& psk) {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    // Surrounding white space is how the files end, not part of the secret.
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
    if (!v.empty()) out.push_back(std::move(v));
  };
  add(tokenText);
  add(psk);
  if (!tokenFile.empty()) {
    if (auto t = platform::readFileText(tokenFile)) add(*t);
    if (auto n = platform::readFileText(ui::nameFile(tokenFile))) {
      add(*n);
      add(ui::sanitizeName(*n));  // as the panel shows it
    }
  }
  return out;
}

}  // namespace tarn::app
