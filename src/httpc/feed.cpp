#include "httpc/feed.h"

#include "httpc/httpc.h"

namespace tarn::httpc {

Error errFeedStatus(std::string_view what, int code) {
  return Error{std::string(what) + ": HTTP " + std::to_string(code), ErrKind::generic,
               static_cast<uint64_t>(code)};
}

Result<std::string> fetchFeed(const std::string& url, std::chrono::milliseconds limit, std::size_t maxBody,
                              std::string_view what, std::stop_token stop) {
  auto resp = get({.url = url, .timeout = limit, .maxBody = maxBody, .stop = std::move(stop)});
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(errFeedStatus(what, resp->status));
  return std::move(resp->body);
}

}  // namespace tarn::httpc
