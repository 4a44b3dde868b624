#include "token/access.h"

#include "proto/document.h"
#include "base/utf8.h"

namespace tarn::token {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!isSpace(r.cp)) {
      if (begin == s.size()) begin = i;
      end = i + r.len;
    }
    i += r.len;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

AccessChecker::AccessChecker(std::string url, std::span<const uint8_t> pub,
                             std::chrono::steady_clock::duration ttl, Clock now)
    : url_(std::move(url)),
      pub_(pub.begin(), pub.end()),
      ttl_(ttl),
      now_(std::move(now)),
      // The pace is ttl_'s (ensureFresh), for failures too: no back-off of
      // its own, and failures stay silent.
      refresher_([this](std::stop_token stop) { return refresh(stop); }, nullptr,
                 Refresher::Backoff{.first = std::chrono::seconds{0}, .most = std::chrono::seconds{0}}) {}

void AccessChecker::Authorize(AuthorizeFn fn) {
  std::lock_guard lock(mu_);
  authorize_ = std::move(fn);
}

std::map<std::string, bool> AccessChecker::Granted(std::string_view sid) {
  std::map<std::string, bool> out;
  if (url_.empty() || sid.empty()) return out;
  ensureFresh();
  std::lock_guard lock(mu_);
  if (!set_) return out;
  for (const auto& [key, ids] : *set_) {
    if (ids.contains(std::string(sid))) out.emplace(key, true);
  }
  return out;
}

void AccessChecker::Settle() { refresher_.settle(); }

void AccessChecker::ensureFresh() {
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    if (fetched_ && now - *fetched_ <= ttl_) return;
    // Stamped when asked for: a failure is not retried within ttl.
    fetched_ = now;
  }
  refresher_.request();
}

Status AccessChecker::refresh(std::stop_token stop) {
  AuthorizeFn authorize;
  {
    std::lock_guard lock(mu_);
    authorize = authorize_;
  }
  auto grants = fetchSigned(authorize, std::move(stop));
  if (!grants) return fail("access: no usable document");
  std::lock_guard lock(mu_);
  set_ = std::move(*grants);
  return {};
}

std::optional<AccessChecker::Grants> AccessChecker::fetchSigned(const AuthorizeFn& authorize,
                                                                std::stop_token stop) const {
  httpc::Request req;
  req.url = url_;
  req.timeout = accessFetchTimeout;
  req.maxBody = accessMaxBody;
  req.stop = std::move(stop);
  if (authorize) authorize(req);
  auto resp = httpc::get(req);
  if (!resp) return std::nullopt;
  // The status is not looked at: an error page fails to read or to verify.
  auto doc = proto::ReadAccess(resp->body);
  if (!doc || !doc->VerifySig(pub_)) return std::nullopt;
  Grants grants;
  if (doc->Servers) {
    for (const auto& [key, ids] : *doc->Servers) {
      auto& set = grants[key];
      if (!ids) continue;
      for (const auto& id : *ids) set.emplace(TrimSpace(id));
    }
  }
  return grants;
}

std::unique_ptr<AccessChecker> NewAccessChecker(std::string url, std::span<const uint8_t> pub,
                                                std::chrono::steady_clock::duration ttl,
                                                AccessChecker::Clock now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  return std::make_unique<AccessChecker>(std::move(url), pub, ttl, std::move(now));
}

}  // namespace tarn::token
