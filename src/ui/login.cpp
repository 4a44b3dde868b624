/*
 * Restores the remembered sign-in from disk, keeps the state of the one sign-in in progress,
 * cleans display names and builds the result page. loadLogin runs the stored files through
 * decodePub, token::Verify and sanitizeName. start arms a sign-in that matches, take and cancel
 * then work on, all under one mutex. authPage and authPagePolicy share authStyle, so the policy's
 * digest fits the page.
 */
#include "ui/login.h"

#include <gnutls/crypto.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <array>
#include <chrono>
#include <span>

#include "proto/base64.h"
#include "base/utf8.h"
#include "token/access.h"
#include "token/token.h"
#include "ui/store.h"

namespace tarn::ui {

std::optional<std::vector<uint8_t>> decodePub(std::string_view pubB64) {
  auto key = proto::DecodeStdBase64(pubB64);
  if (!key || key->size() != 32) return std::nullopt;
  return std::move(*key);
}

loginState loadLogin(const std::string& tokenFile, std::string_view pubB64) {
  auto key = decodePub(pubB64);
  // loginState holds a mutex and can't be moved, so each return builds it in place; a named local
  // would not compile.
  if (!key || tokenFile.empty()) return loginState{};
  auto text = readWholeFile(tokenFile);
  if (!text) return loginState{};
  auto claims = token::Verify(*key, token::TrimSpace(*text), std::chrono::system_clock::now());
  if (!claims) return loginState{};
  auto name = readWholeFile(nameFile(tokenFile));
  // A missing name file doesn't end the sign-in; only the name stays empty.
  if (!name) return loginState{claims->SID, ""};
  return loginState{claims->SID, sanitizeName(*name)};
}

namespace {

// Marks and overrides that reorder the text around them.
bool bidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::optional<pendingLogin::started> pendingLogin::start(clock::time_point now) {
  std::lock_guard lock(mu_);
  // After a cancel state_ still holds the old value, but live is false, so the next start draws a
  // new one.
  if (!live(now) || state_.empty()) {
    std::array<uint8_t, 16> raw{};
    if (gnutls_rnd(GNUTLS_RND_RANDOM, raw.data(), raw.size()) != 0) return std::nullopt;
    state_ = proto::EncodeRawURLBase64(std::span<const uint8_t>(raw));
  }
  since_ = now;
  // The id grows even when the value is kept: if starts 1 and 2 share a value, cancel(1) does
  // nothing and cancel(2) ends the wait for both.
  return started{++id_, state_};
}

// The caller holds mu_. A now before the start counts as not pending; exactly ten minutes after it
// still counts.
bool pendingLogin::live(clock::time_point now) const {
  return since_ && now >= *since_ && now - *since_ <= loginWindow;
}

bool pendingLogin::sameState(std::string_view state) const {
  // Compared in constant time: how long a wrong guess takes says nothing
  // about how much of it was right.
  if (state_.empty() || state.size() != state_.size()) return false;
  // Reads the same number of bytes from both sides, hence the size check first.
  return memeql_sec(state.data(), state_.data(), state_.size()) != 0;
}

std::string sanitizeName(std::string_view n) {
  std::string_view t = token::TrimSpace(n);
  std::string out;
  std::string enc;
  for (std::size_t i = 0; i < t.size();) {
    Rune r = DecodeRune(t, i);
    i += r.len;
    char32_t cp = r.ok ? r.cp : replacementChar;
    if (cp < 32 || cp == 127 || bidiControl(cp)) continue;
    enc.clear();
    AppendRune(enc, cp);
    // Cutting inside a character would store invalid text.
    if (out.size() + enc.size() > MaxNameBytes) break;
    out += enc;
  }
  // A mark removed from either end may have stood before a space.
  return std::string(token::TrimSpace(out));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The result page's whole style sheet, inline so the page needs no other
// file.
constexpr std::string_view authStyle =
    "\n"
    "html,body{margin:0;height:100%}\n"
    "body{background:#141417;color:#f2efe9;font:16px/1.6 -apple-system,\"Segoe UI\",Roboto,"
    "Helvetica,Arial,sans-serif;display:flex;align-items:center;justify-content:center;"
    "min-height:100vh}\n"
    ".box{background:#1c1c20;border:1px solid #2a2a30;border-radius:10px;padding:28px 36px;"
    "max-width:420px;text-align:center}\n"
    "h1{font-size:20px;color:#e08b1f;margin:0 0 10px}\n"
    "p{margin:0}\n";

}  // namespace

std::string authPagePolicy() {
  static const std::string policy = [] {
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_ctx ctx;
    sha256_init(&ctx);
    // These must be exactly the bytes between the page's style tags, the leading newline included,
    // or the browser refuses the style.
    sha256_update(&ctx, authStyle.size(), reinterpret_cast<const uint8_t*>(authStyle.data()));
    sha256_digest(&ctx, digest.size(), digest.data());
    return "default-src 'self'; style-src 'sha256-" +
           proto::EncodeStdBase64(std::span<const uint8_t>(digest)) + "'; frame-ancestors 'none'";
  }();
  return policy;
}

// title lands in two places as markup, so outside text must go through htmlEscape first.
std::string authPage(std::string_view title, std::string_view msg) {
  std::string out;
  out += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>TARN - ";
  out += title;
  out += "</title>\n<style>";
  out += authStyle;
  out += "</style>\n</head>\n<body>\n<div class=\"box\">\n<h1>";
  out += title;
  out += "</h1>\n<p>";
  out += msg;
  out += "</p>\n</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace tarn::ui
