#include "app/tokensource.h"

#include <filesystem>
#include <optional>

#include "base/log.h"
#include "platform/desktop.h"
#include "token/access.h"

namespace tarn::app {
namespace {

// Paths are UTF-8 text throughout the launcher.
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The whole file in one read. The sign-in replaces the file while others
// read it; the platform's read shares it for deletion on Windows, so a read
// neither fails nor blocks the replacement at that moment.
std::optional<std::string> readWhole(const std::string& path) {
  auto text = platform::readFileText(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

TokenSource newTokenSource(std::string text, std::string tokenFile) {
  if (!text.empty()) return [text = std::move(text)] { return text; };
  if (tokenFile.empty()) return [] { return std::string(); };
  return [file = std::move(tokenFile)] {
    auto s = readWhole(file);
    return s ? std::string(token::TrimSpace(*s)) : std::string();
  };
}

std::function<void(const std::string&)> newRejectionHook(std::string text, std::string tokenFile) {
  return [text = std::move(text), file = std::move(tokenFile)](const std::string& rejected) {
    // A token from the command line or the environment is the operator's to keep.
    if (!text.empty() || file.empty()) return;
    auto stored = readWhole(file);
    if (!stored) return;
    if (token::TrimSpace(*stored) != token::TrimSpace(rejected)) return;
    std::error_code ec;
    if (!std::filesystem::remove(fsPath(file), ec) || ec) return;
    std::filesystem::remove(fsPath(file + ".name"), ec);  // the name alone means nothing
    logf("launcher: stored sign-in was rejected by the portal - please sign in again");
  };
}

std::function<void(httpc::Request&)> newRequestHook(TokenSource src) {
  return [src = std::move(src)](httpc::Request& req) {
    std::string tok = src();
    if (!tok.empty()) req.headers.emplace_back("Authorization", "Bearer " + tok);
  };
}

}  // namespace tarn::app
