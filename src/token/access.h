// The DEV access checker: which players may see which non-public servers,
// from the signed access document on the portal. The document is fetched at
// most once per ttl, on demand from Granted, never by a timer; a failed or
// unverified fetch leaves the previous grants in force, silently.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "httpc/httpc.h"

namespace tarn::token {

inline constexpr std::chrono::seconds accessFetchTimeout{8};
inline constexpr std::size_t accessMaxBody = 4 * 1024 * 1024;

class AccessChecker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using AuthorizeFn = std::function<void(httpc::Request&)>;

  AccessChecker(std::string url, std::span<const uint8_t> pub, std::chrono::steady_clock::duration ttl,
                Clock now);
  AccessChecker(const AccessChecker&) = delete;
  AccessChecker& operator=(const AccessChecker&) = delete;

  // Sets the hook that adds credentials to each outgoing request.
  void Authorize(AuthorizeFn fn);

  // Every key of the document whose list holds sid exactly; empty for an
  // empty sid or address, without a fetch.
  std::map<std::string, bool> Granted(std::string_view sid);

 private:
  using Grants = std::map<std::string, std::set<std::string>>;
  void ensureFresh();
  std::optional<Grants> fetchSigned(const AuthorizeFn& authorize) const;

  const std::string url_;
  const std::vector<uint8_t> pub_;
  const std::chrono::steady_clock::duration ttl_;
  const Clock now_;

  std::mutex mu_;  // guards the fields below; never held during a fetch
  AuthorizeFn authorize_;
  std::optional<Grants> set_;                                     // absent before the first good document
  std::optional<std::chrono::steady_clock::time_point> fetched_;  // start of the last fetch
};

// A checker without a document. now defaults to the steady clock; tests
// pass their own.
std::unique_ptr<AccessChecker> NewAccessChecker(std::string url, std::span<const uint8_t> pub,
                                                std::chrono::steady_clock::duration ttl,
                                                AccessChecker::Clock now = {});

// s without leading and trailing white space (Unicode White_Space).
std::string_view TrimSpace(std::string_view s);

}  // namespace tarn::token
