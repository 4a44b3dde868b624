#include "server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "routes.h"
#include "base/hex.h"

namespace tarn::portal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Reply route(const Request& req, State& st) {
  for (const auto& r : routeTable())
    if (r.path == req.path) return r.handler(req, st);
  return Reply::text(404, "404 page not found");
}

// Sends a reply whose body is made piece by piece while it goes out, so
// even a body of hundreds of megabytes is never held. False when the
// connection failed.
asio::awaitable<bool> sendStream(beast::tcp_stream& stream, const Reply& reply, unsigned version,
                                 bool keepAlive) {
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::server, "tarn-portal");
  res.set(http::field::content_type, reply.contentType);
  res.set(http::field::cache_control, "no-store");
  res.content_length(static_cast<uint64_t>(reply.streamLength));
  res.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return false;
  constexpr int64_t piece = 256 << 10;
  const int64_t half = reply.streamLength / 2;
  for (int64_t at = 0; at < reply.streamLength;) {
    int64_t n = std::min(piece, reply.streamLength - at);
    if (at < half) n = std::min(n, half - at);
    if (at == half && reply.pauseMid.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, reply.pauseMid);
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    std::string bytes = reply.produce(at, static_cast<std::size_t>(n));
    at += n;
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> session(tcp::socket sock, State& st) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    co_await http::async_read(stream, buf, req, asio::redirect_error(use_awaitable, ec));
    if (ec) break;

    Request r = parseTarget(std::string(req.method_string()), std::string(req.target()));
    r.authorization = std::string(req[http::field::authorization]);
    r.host = std::string(req[http::field::host]);
    ++st.hits[r.path];
    Override ov;
    if (auto it = st.overrides.find(r.path); it != st.overrides.end()) ov = it->second;
    Reply reply = ov.code != 0 ? Reply::text(ov.code, "test override") : route(r, st);
    if (ov.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, ov.delay);
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    }

    if (reply.produce) {
      if (!co_await sendStream(stream, reply, req.version(), req.keep_alive())) break;
      if (!req.keep_alive()) break;
      continue;
    }

    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::server, "tarn-portal");
    res.set(http::field::content_type, reply.contentType);
    res.set(http::field::cache_control, "no-store");
    if (!reply.location.empty()) res.set(http::field::location, reply.location);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Request parseTarget(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  std::string_view t = r.target;
  auto q = t.find('?');
  r.path = decode(t.substr(0, q));
  if (q == std::string_view::npos) return r;
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name = decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    r.query.try_emplace(std::move(name), std::move(value));
  }
  return r;
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, State& st) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(sock), st), asio::detached);
  }
}

}  // namespace tarn::portal
