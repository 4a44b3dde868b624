// A small HTTP/1.1 server on 127.0.0.1 for tests: it listens on an ephemeral
// port (or a given one, to stand in for a fixed address), runs on its own thread, answers each path with the
// Reply a test registered, and remembers every request it received.
//
//   tarn::testsupport::HttpServer srv;
//   srv.handle("/doc.json", Reply::text(200, "{}"));
//   srv.handle("/slow", [](const Received&) { Reply r; r.delayHeaders = 2s; return r; });
//   auto resp = httpc::get({.url = srv.url("/doc.json")});
//   EXPECT_EQ(srv.requests("/doc.json").at(0).header("Authorization"), "Bearer t");
//
// Unregistered paths answer 404. Destroying the server closes every
// connection, including ones waiting in a delay.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::testsupport {

// One request as the server read it.
struct Received {
  std::string method;                                        // "GET"
  std::string target;                                        // "/path?query", as sent
  std::string path;                                          // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The value of the first header with this name (any letter case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the standard phrase of status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before sending anything.
  std::chrono::milliseconds delayHeaders{0};
  // Send the headers and the first half of the body, wait this long, then
  // send the rest.
  std::chrono::milliseconds delayMidBody{0};
  // When set, these bytes are sent verbatim instead of a response built from
  // the fields above (odd status lines, broken responses), and the
  // connection is closed afterwards.
  std::optional<std::string> raw;

  static Reply text(int status, std::string body);
  static Reply json(std::string body);
  static Reply redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const Received&)>;

class HttpServer {
 public:
  // Listening when constructed, on port (0: an ephemeral one); throws
  // std::system_error if it cannot.
  explicit HttpServer(uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  std::string base() const;                      // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // base() + path

  // Answers requests whose path (target without query) is exactly path.
  // Registering a path again replaces its handler. Handlers run on the
  // server's thread, one at a time; keep them quick (use the delays for
  // slow answers, never sleep in a handler).
  void handle(std::string path, Handler h);
  void handle(std::string path, Reply fixed);

  // Every request received so far, in order of arrival, or only those for
  // one path.
  std::vector<Received> requests() const;
  std::vector<Received> requests(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::testsupport
