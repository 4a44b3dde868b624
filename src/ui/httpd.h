// The control panel's HTTP/1.1 server: one coroutine per connection on one
// io thread, keep-alive, incremental (chunked) answers for event streams, and
// two small worker pools on which handlers run anything that may block, so a
// request waiting for the tunnel never holds up the others.
//
//   auto srv = ui::Listen("127.0.0.1:7779", panel->Handler());
//   std::jthread t([&] { (*srv)->Serve(); });
//   ...
//   (*srv)->Shutdown(2s);  // Serve returns
#pragma once
#include "base/common.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace tarn::ui {

namespace asio = boost::asio;

class Stream;

// Where blocking work runs: actions (dialling, launching, updating) may wait
// for many seconds; reads (documents) answer from caches almost always.
struct Pools {
  asio::thread_pool* actions = nullptr;
  asio::thread_pool* reads = nullptr;
};

// One request as read from the connection. Header names are matched without
// regard to case.
struct Request {
  std::string method;  // "GET"
  std::string target;  // "/play?server=x", as sent
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool http11 = true;      // chunked answers are possible
  uint16_t localPort = 0;  // the port the request arrived on
  std::stop_token ctx;     // ends when the client goes away or the server gives up
  Pools pools;

  // The value of the first header of that name, or "".
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the headers are sent at once with chunked transfer encoding
  // and this produces the body piece by piece.
  std::function<asio::awaitable<void>(Stream&)> stream;
};

// The body of an incremental answer.
class Stream {
 public:
  virtual ~Stream() = default;
  // Sends data as one chunk, flushed; false when the write failed.
  virtual asio::awaitable<bool> write(std::string data) = 0;
  // Waits until t; false when the client went away or the server is closing.
  virtual asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point t) = 0;
};

using HandlerFunc = std::function<asio::awaitable<Response>(Request&)>;

// Runs f() on pool and resumes the calling coroutine on its own executor
// with the result. Capture by reference what f needs from the caller's
// frame: the caller stays suspended until f has returned.
template <class F>
auto offload(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
          R r = fn();
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

// Request limits: a longer header block answers 431, a longer body 413.
inline constexpr std::size_t MaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t MaxBodyBytes = 64 * 1024;

// What one client may hold of the server. Any local program, and any web
// page through the browser, can open connections to the panel; these keep
// a flood of slow or idle ones from using up the launcher's descriptors.
struct Limits {
  // From the first byte of a request to its last; a slower client's
  // connection is closed.
  std::chrono::milliseconds requestTime{10'000};
  // How long a kept-alive connection may wait for its next request (and a
  // new one for its first).
  std::chrono::milliseconds idleTime{30'000};
  // How long writing one answer, or one piece of an event stream, may take
  // a client that does not read.
  std::chrono::milliseconds writeTime{10'000};
  // Connections at once, event streams included; a page uses a handful. At
  // the limit the connection that has waited longest for a request makes
  // room; when every one is busy answering, a newcomer gets 503.
  std::size_t maxConnections = 128;
  // Event streams at once: a page holds one, and any page can open more.
  // A new one ends the stream open longest (a page still there reconnects),
  // so streams never hold the connections ordinary requests need.
  std::size_t maxStreams = 8;
  // After a failed accept (no descriptors left, say) the server pauses,
  // twice as long after each further failure up to the longest pause, and
  // logs the trouble once rather than retrying at full speed.
  std::chrono::milliseconds acceptPause{10};
  std::chrono::milliseconds acceptPauseMax{1'000};
};

// Sent with every answer, the server's own errors included, unless the
// handler set a header of the same name: the panel may not be framed by
// another site (clickjacking of Join, Sign out or Update), and its page
// loads nothing from elsewhere.
inline constexpr std::string_view FrameOptions = "DENY";
inline constexpr std::string_view ContentPolicy = "default-src 'self'; frame-ancestors 'none'";

class HTTPServer {
 public:
  virtual ~HTTPServer() = default;
  // The bound port.
  virtual uint16_t Port() const = 0;
  // Accepts and answers on the calling thread until Shutdown has finished.
  virtual void Serve() = 0;
  // Stops accepting, closes idle connections and ends open event streams at
  // once, lets requests in progress finish for at most limit, then closes
  // whatever is left and ends their requests' contexts. Safe from any
  // thread; returns when Serve has nothing left to do.
  virtual void Shutdown(std::chrono::milliseconds limit) = 0;
};

// Binds addr ("127.0.0.1:7779"; port 0 picks a free one).
Result<std::unique_ptr<HTTPServer>> Listen(std::string_view addr, HandlerFunc h, Limits limits = {});

}  // namespace tarn::ui
