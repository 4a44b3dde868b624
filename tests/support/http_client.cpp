/*
 * Performs one exchange per call on a private io_context, so callers see a plain blocking function
 * while the time limit still covers connecting, writing and reading. fetch speaks HTTP through
 * Beast and fills its result only after a complete answer; rawExchange sends the bytes untouched
 * and keeps whatever arrives.
 */
#include "base/common.h"

#include "support/http_client.h"

#include <array>
#include <cctype>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarn::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Response fetch(uint16_t port, std::string method, std::string target, HeaderList hdrs, std::string body,
               bool withHost, std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream s(io);
  Response out;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  if (req.method() == http::verb::unknown) req.method_string(method);
  if (withHost) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set replaces, so a Host passed in hdrs overrides the default, and of a repeated name the last
  // value is sent.
  for (auto& [k, v] : hdrs) req.set(k, v);
  req.body() = std::move(body);
  if (!req.body().empty() || method == "POST") req.prepare_payload();
  http::response_parser<http::string_body> parser;
  parser.body_limit(8 << 20);
  // An answer to HEAD may announce a length but carries no body; without skip the parser would
  // wait for it.
  if (method == "HEAD") parser.skip(true);
  beast::flat_buffer buf;
  s.expires_after(limit);
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    // An error at any stage just ends the chain, which leaves status at 0.
    if (ec) return;
    http::async_write(s, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(s, buf, parser, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        auto& m = parser.get();
        out.status = m.result_int();
        out.body = m.body();
        for (auto& f : m) {
          std::string n(f.name_string());
          for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // When a header is repeated, the last value wins.
          out.headers[n] = std::string(f.value());
        }
      });
    });
  });
  // The stream's own limit ends the exchange; this one only guards it.
  io.run_for(limit + std::chrono::seconds(5));
  return out;
}

std::string rawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket s(io);
  std::string got;
  std::array<char, 4096> chunk{};
  std::function<void()> readMore = [&] {
    s.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      // The bytes are kept before the error is looked at. At end of stream no new read starts, so
      // run_for returns before the limit.
      got.append(chunk.data(), n);
      if (!ec) readMore();
    });
  };
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                  [&](boost::system::error_code ec) {
                    if (ec) return;
                    // Reading starts without waiting for the write, so an answer sent before the
                    // server has taken all the bytes is still collected.
                    asio::async_write(s, asio::buffer(bytes), [&](boost::system::error_code, std::size_t) {});
                    readMore();
                  });
  io.run_for(limit);
  return got;
}

}  // namespace tarn::testsupport
