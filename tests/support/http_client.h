// A small HTTP client for the tests of the control panel (and of the whole
// launcher, whose panel they reach the same way): one request on a fresh
// connection to 127.0.0.1, a time limit on everything, and every header of
// the answer.
//
//   Response r = fetch(port, "POST", "/connect?addr=1.2.3.4:7707");
//   EXPECT_EQ(r.status, 200);
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarn::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
};

// One request to 127.0.0.1:port. "Host" is "127.0.0.1:<port>" unless
// withHost is false (a test that sends its own, or none); a POST always
// carries its length. An answer not complete within limit gives status 0.
Response fetch(uint16_t port, std::string method, std::string target, HeaderList hdrs = {},
               std::string body = {}, bool withHost = true,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

inline Response get(uint16_t port, std::string target, HeaderList h = {}) {
  return fetch(port, "GET", std::move(target), std::move(h));
}
// A POST as the panel's own page sends it: with the panel as its Origin
// (the panel acts on no other).
inline Response post(uint16_t port, std::string target, HeaderList h = {}) {
  h.insert(h.begin(), {"Origin", "http://127.0.0.1:" + std::to_string(port)});
  return fetch(port, "POST", std::move(target), std::move(h));
}

// Sends raw bytes and reads whatever comes back until the server closes or
// the limit passes.
std::string rawExchange(uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tarn::testsupport
