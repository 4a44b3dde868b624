// The DEV access checker: which players may see which non-public servers,
// from the signed access document on the portal. The document is fetched at
// most once per ttl, asked for by Granted, never by a timer, and in the
// background: Granted answers at once from the grants held, so a slow or
// silent portal holds up no panel answer. A failed or unverified fetch
// leaves the previous grants in force, silently.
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

#include "base/refresher.h"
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

  // Every key of the held document whose list holds sid exactly; empty for
  // an empty sid or address, without a fetch. Never waits for the portal.
  std::map<std::string, bool> Granted(std::string_view sid);

  // Waits until no fetch is asked for or under way.
  void Settle();

 private:
  using Grants = std::map<std::string, std::set<std::string>>;
  void ensureFresh();
  Status refresh(std::stop_token stop);
  std::optional<Grants> fetchSigned(const AuthorizeFn& authorize, std::stop_token stop) const;

  const std::string url_;
  const std::vector<uint8_t> pub_;
  const std::chrono::steady_clock::duration ttl_;
  const Clock now_;

  std::mutex mu_;  // guards the fields below; never held during a fetch
  AuthorizeFn authorize_;
  std::optional<Grants> set_;                                     // absent before the first good document
  std::optional<std::chrono::steady_clock::time_point> fetched_;  // start of the last fetch

  // Last: it ends (and waits for) a fetch under way before the fields it
  // writes go away.
  Refresher refresher_;
};

// A checker without a document. now defaults to the steady clock; tests
// pass their own.
std::unique_ptr<AccessChecker> NewAccessChecker(std::string url, std::span<const uint8_t> pub,
                                                std::chrono::steady_clock::duration ttl,
                                                AccessChecker::Clock now = {});

// s without leading and trailing white space (Unicode White_Space).
std::string_view TrimSpace(std::string_view s);

}  // namespace tarn::token
