// The status poller: fetches the portal's status document every 5 seconds
// and keeps one merged row per server for the control panel, which reads it
// without ever waiting for the network.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "status/feed.h"
#include "status/status.h"

namespace tarn::status {

inline constexpr std::chrono::milliseconds PollPeriod{5000};
inline constexpr std::chrono::milliseconds FetchLimit{6000};  // whole request, body included
inline constexpr std::size_t MaxBody = 1 << 20;               // a longer body is cut, then fails to parse
inline constexpr int DownAfterFails = 3;

// Tests shorten these; the launcher uses the defaults.
struct Timing {
  std::chrono::milliseconds period = PollPeriod;
  std::chrono::milliseconds limit = FetchLimit;
};

// The failure of a fetch answered with another status than 200:
// "status feed: HTTP 503", the code also in Error::code.
Error errStatus(int code);

class Poller {
 public:
  Poller(std::string url, std::vector<ServerView> views, Timing timing = {});

  // The task body: one tick at once, then one per period until stop is
  // requested. Periods that pass while a tick runs collapse into one tick
  // and are not made up. A stop also ends a fetch in flight (within about a
  // second), which then counts as no failure.
  void Run(std::stop_token stop);

  // A fresh copy of the current rows, one per view in view order.
  std::vector<ServerStatus> Snapshot() const;
  // Launchers online in the community, -1 when unknown.
  int64_t Online() const;

  // One fetch and merge, as Run does on each period; gives the fetch's
  // error. Run is the only caller in the launcher.
  Status Tick(std::stop_token stop = {});

 private:
  Result<feedDoc> fetch(std::stop_token stop) const;

  std::string url_;
  std::vector<ServerView> views_;
  Timing timing_;

  mutable std::shared_mutex mu_;  // guards last_, online_, fails_; never held during a fetch
  std::vector<ServerStatus> last_;
  int64_t online_ = -1;
  int fails_ = 0;
};

std::unique_ptr<Poller> NewHTTPPoller(std::string url, std::vector<ServerView> views, Timing timing = {});

}  // namespace tarn::status
