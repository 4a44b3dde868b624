// The portal's feeds (server status, quick links) are small documents fetched
// from one address again and again: their one fetch, shared by every feed.
#pragma once
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::httpc {

// The failure of a feed fetch answered with another status than 200:
// "<what>: HTTP 503", the code also in Error::code.
Error errFeedStatus(std::string_view what, int code);

// One GET of url within limit: the body (cut at maxBody) of a 200 answer,
// else the transport's error (a stop: ErrKind::canceled) or errFeedStatus.
Result<std::string> fetchFeed(const std::string& url, std::chrono::milliseconds limit, std::size_t maxBody,
                              std::string_view what, std::stop_token stop);

}  // namespace tarn::httpc
