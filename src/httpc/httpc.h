// The one HTTP client every fetch of the launcher goes through (libcurl):
// GET (or an empty POST) with an overall time limit that covers the body, caller-set headers,
// a body read limit, up to 10 redirects (never from https to anything but
// https), the system's trusted roots and the user's proxy settings. Safe to
// call from many threads at once.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarn::httpc {

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // {"Authorization", "Bearer ..."}
  std::chrono::milliseconds timeout{10000};                  // whole request, body included
  std::size_t maxBody = 1 << 20;  // bytes kept; a longer body is cut here, not an error
  std::stop_token stop;           // a stop request ends the transfer (ErrKind::canceled) within a second
  // Streaming: when set, the body is handed here piece by piece as it
  // arrives instead of being kept in Response::body (maxBody does not
  // apply), with the length the server announced (-1: none). Returning
  // false ends the transfer there; get then answers with the response so
  // far, as for a body cut at maxBody.
  std::function<bool(std::string_view piece, int64_t announced)> onBody;
  // A PEM file of the certificates trusted for https instead of the
  // system's roots (a private portal's own authority); empty: the system's.
  std::string caFile;
  // An empty POST instead of a GET (asking another launcher to act).
  bool post = false;
};

struct Response {
  int status = 0;          // 200
  std::string statusText;  // "200 OK", "503 Service Unavailable"
  std::string body;        // at most maxBody bytes; empty when streamed
};

// get performs the request. Transport failures (no connection, TLS, a time
// limit: ErrKind::deadline, a stop: ErrKind::canceled) are errors; any HTTP
// status is a Response.
Result<Response> get(const Request& req);

}  // namespace tarn::httpc
