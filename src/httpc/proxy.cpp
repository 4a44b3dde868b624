#include "httpc/proxy.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/hostport.h"
#include "platform/proxy.h"

namespace tarn::httpc {
namespace {

using Clock = std::chrono::steady_clock;

// How long the user's settings and a script's answers are trusted. The
// settings are cheap to read; an answer can cost a network search (WPAD).
constexpr auto kSettingsAge = std::chrono::seconds(30);
constexpr auto kAnswerAge = std::chrono::minutes(5);
constexpr auto kNoAnswerAge = std::chrono::minutes(1);
// Each network step of finding, fetching and running a script.
constexpr auto kScriptLimit = std::chrono::seconds(10);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The entries of a list separated by any of seps, empty ones left out.
std::vector<std::string_view> entries(std::string_view list, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find_first_of(seps, at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view e = trim(list.substr(at, end - at));
    if (!e.empty()) out.push_back(e);
    at = end + 1;
  }
  return out;
}

// "*" matches any run of characters; everything else itself, in any case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && lowerAscii(pattern[p]) == lowerAscii(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string withPort(std::string_view hostPort, std::string_view port) {
  auto hp = splitHostPort(hostPort);
  if (hp && !hp->port.empty()) return std::string(hostPort);
  return std::string(hostPort) + ":" + std::string(port);
}

// The user's settings and the scripts' answers, shared with the tasks that
// find answers (which may outlive a fetch that stopped waiting).
class Resolver {
 public:
  static std::shared_ptr<Resolver> get() {
    static const std::shared_ptr<Resolver> r = std::make_shared<Resolver>();
    return r;
  }

  platform::ProxySettings settings() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!settingsRead_ || now - *settingsRead_ >= kSettingsAge) {
      settings_ = platform::userProxySettings();
      settingsRead_ = now;
    }
    return settings_;
  }

  // The script's answer for key: the proxy list ("" direct), or nothing
  // when it has none or none came within wait. Only the first fetch to a
  // place waits; later ones take the last answer while a new one is found.
  std::optional<std::string> scriptAnswer(const platform::ProxySettings& s, const std::string& key,
                                          const std::string& url, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    Answer& a = answers_[key];
    if (!a.pending && Clock::now() >= a.until) {
      a.pending = true;
      std::thread([self = get(), s, key, url] { self->find(s, key, url); }).detach();
    }
    if (!a.known) cv_.wait_for(lock, wait, [&] { return a.known; });
    return a.proxies;
  }

 private:
  struct Answer {
    bool pending = false;  // being found
    bool known = false;    // found at least once
    Clock::time_point until{};
    std::optional<std::string> proxies;
  };

  void find(const platform::ProxySettings& s, const std::string& key, const std::string& url) {
    auto found = platform::autoConfigProxy(s, url, kScriptLimit);
    std::lock_guard lock(mu_);
    Answer& a = answers_[key];
    a.pending = false;
    a.known = true;
    a.proxies = found ? std::optional<std::string>(*found) : std::nullopt;
    a.until = Clock::now() + (found ? kAnswerAge : kNoAnswerAge);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  platform::ProxySettings settings_;
  std::optional<Clock::time_point> settingsRead_;
  std::map<std::string, Answer> answers_;
};

}  // namespace

std::optional<Target> parseTarget(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Target t;
  t.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (auto hp = splitHostPort(rest)) {
    t.host = lower(hp->host);
    t.port = hp->port;
  } else if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
    t.host = lower(rest.substr(1, rest.size() - 2));
  } else {
    t.host = lower(rest);
  }
  if (t.host.empty()) return std::nullopt;
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : t.scheme == "http" ? "80" : "";
  return t;
}

bool isLoopbackHost(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  if (!h.starts_with("127.")) return false;
  for (char c : h)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

bool bypassed(const Target& t, std::string_view bypassList) {
  for (std::string_view e : entries(bypassList, "; ,\t\r\n")) {
    if (iequalsAscii(e, "<local>")) {
      if (t.host.find('.') == std::string::npos && t.host.find(':') == std::string::npos) return true;
      continue;
    }
    if (auto sep = e.find("://"); sep != std::string_view::npos) {
      if (!iequalsAscii(e.substr(0, sep), t.scheme)) continue;
      e.remove_prefix(sep + 3);
    }
    // A port after the host (not a colon of a bare IPv6 address).
    if (auto colon = e.rfind(':'); colon != std::string_view::npos && allDigits(e.substr(colon + 1)) &&
                                   (e.find(':') == colon || e.front() == '[')) {
      if (e.substr(colon + 1) != t.port) continue;
      e = e.substr(0, colon);
    }
    if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (wildcardMatch(e, t.host)) return true;
  }
  return false;
}

std::string proxyForScheme(std::string_view list, std::string_view scheme) {
  std::string_view any, socks, own;
  for (std::string_view e : entries(list, "; \t\r\n")) {
    const size_t eq = e.find('=');
    const size_t sep = e.find("://");
    if (eq == std::string_view::npos || (sep != std::string_view::npos && sep < eq)) {
      if (any.empty()) any = e;
      continue;
    }
    std::string_view key = trim(e.substr(0, eq)), value = trim(e.substr(eq + 1));
    if (value.empty()) continue;
    if (iequalsAscii(key, scheme) && own.empty()) own = value;
    if (iequalsAscii(key, "socks") && socks.empty()) socks = value;
  }
  std::string_view chosen = !own.empty() ? own : !any.empty() ? any : socks;
  if (chosen.empty()) return {};
  if (chosen.find("://") != std::string_view::npos) return std::string(chosen);
  if (chosen == socks) return "socks4://" + withPort(chosen, "1080");
  return "http://" + withPort(chosen, "80");
}

bool environmentNamesProxy() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::optional<std::string> proxyFor(std::string_view url, std::chrono::milliseconds wait) {
  auto t = parseTarget(url);
  if (!t || environmentNamesProxy()) return std::nullopt;
  auto resolver = Resolver::get();
  const platform::ProxySettings s = resolver->settings();
  if (!s.any()) return std::nullopt;
  if (isLoopbackHost(t->host)) return std::string();
  // As the system does: a script (found or named) first, then the proxy
  // server with its bypass list.
  if (s.autoDetect || !s.autoConfigURL.empty()) {
    const std::string key = t->scheme + "://" + joinHostPort(t->host, t->port);
    if (auto answer = resolver->scriptAnswer(s, key, std::string(url), wait)) {
      return answer->empty() ? std::string() : proxyForScheme(*answer, "");
    }
  }
  if (s.proxy.empty() || bypassed(*t, s.bypass)) return std::string();
  return proxyForScheme(s.proxy, t->scheme);
}

std::string configuredProxyNote() {
  if (environmentNamesProxy()) return "a proxy named in the environment";
  const platform::ProxySettings s = Resolver::get()->settings();
  if (!s.proxy.empty()) return "the proxy " + s.proxy;
  if (!s.autoConfigURL.empty()) return "the proxy script " + s.autoConfigURL;
  return {};
}

}  // namespace tarn::httpc
