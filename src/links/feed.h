// The links feed: fetches the portal's links document every 120 seconds and
// keeps the last usable list for the control panel.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "links/links.h"

namespace tarn::links {

inline constexpr std::chrono::milliseconds FeedPeriod{120000};
inline constexpr std::chrono::milliseconds FetchLimit{8000};  // whole request, body included
inline constexpr std::size_t MaxBody = 256 << 10;             // a longer document is cut and fails

// Tests shorten these; the launcher uses the defaults.
struct Timing {
  std::chrono::milliseconds period = FeedPeriod;
  std::chrono::milliseconds limit = FetchLimit;
};

// Decodes the first JSON value of body as a links document and gives its
// sanitized "links"; errors begin "links feed: ".
Result<std::vector<Link>> readLinks(std::string_view body);

class Feed {
 public:
  explicit Feed(std::string url, Timing timing = {});

  // The task body: returns at once when the address is empty; otherwise one
  // tick at once, then one per period until stop is requested. A stop also
  // ends a fetch in flight (within about a second).
  void Run(std::stop_token stop);

  // A fresh copy of the current rows; never empty.
  std::vector<Link> Links() const;

  // One fetch; the rows are replaced only by a non-empty sanitized answer.
  // Gives the fetch's error (an empty answer is not one). Run is the only
  // caller in the launcher.
  Status Tick(std::stop_token stop = {});

 private:
  Result<std::vector<Link>> fetch(std::stop_token stop) const;

  std::string url_;
  Timing timing_;
  mutable std::shared_mutex mu_;  // guards last_; never held during a fetch
  std::vector<Link> last_;
};

std::unique_ptr<Feed> New(std::string url, Timing timing = {});

}  // namespace tarn::links
