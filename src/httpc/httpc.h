// The one HTTP client every fetch of the launcher goes through (libcurl):
// GET with an overall time limit that covers the body, caller-set headers,
// a body read limit, up to 10 redirects, the system's trusted roots and the
// user's proxy settings. Safe to call from many threads at once.
#pragma once
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarn::httpc {

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // {"Authorization", "Bearer ..."}
  std::chrono::milliseconds timeout{10000};                   // whole request, body included
  std::size_t maxBody = 1 << 20;  // bytes kept; a longer body is cut here, not an error
  std::stop_token stop;  // a stop request ends the transfer (ErrKind::canceled) within a second
};

struct Response {
  int status = 0;          // 200
  std::string statusText;  // "200 OK", "503 Service Unavailable"
  std::string body;        // at most maxBody bytes
};

// get performs the request. Transport failures (no connection, TLS, a time
// limit: ErrKind::deadline, a stop: ErrKind::canceled) are errors; any HTTP
// status is a Response.
Result<Response> get(const Request& req);

}  // namespace tarn::httpc
