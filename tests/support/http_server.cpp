/*
 * Serves scripted replies on loopback and records the requests it receives. One thread runs the
 * io_context: acceptLoop spawns a serve coroutine per connection, which reads a request, gets a
 * Reply from answer and writes it with the delays the Reply asks for. Test threads share only the
 * handlers and the record with it, both under the mutex. Sockets, timers and the stopping flag
 * belong to the server thread, which is why shutdown is posted to it.
 */
#include "base/common.h"

#include "support/http_server.h"

#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarn::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// HTTP header names ignore case. The casts are needed because tolower is undefined for negative
// char values.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// The first match wins. An absent header and an empty one both give "", and hasHeader tells them
// apart.
std::string Received::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Received::hasHeader(std::string_view name) const {
  for (const auto& kv : headers) {
    if (sameName(kv.first, name)) return true;
  }
  return false;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::json(std::string body) {
  Reply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

namespace {

// A connection and the timer of its delays, so that shutting down can end
// both a read in progress and a wait in progress.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer timer;
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;

  mutable std::mutex mu;  // handlers and received; the rest lives on the server thread
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<Received> received;

  // Lets shutdown reach the open connections. serve holds its own reference, so erasing an entry
  // here does not destroy a connection in use.
  std::set<std::shared_ptr<Conn>> conns;
  bool stopping = false;
  std::thread thread;

  asio::awaitable<void> acceptLoop() {
    while (!stopping) {
      tcp::socket s(ioc);
      try {
        co_await acceptor.async_accept(s, asio::use_awaitable);
      } catch (const std::exception&) {
        if (stopping) co_return;
        continue;  // a failed accept (too many files...) must not end the server
      }
      auto c = std::make_shared<Conn>(std::move(s));
      conns.insert(c);
      asio::co_spawn(ioc, serve(c), asio::detached);
    }
  }

  Reply answer(const Received& r) {
    // The handler is copied under the lock and called after its release, so it may itself call
    // handle or requests without a deadlock.
    Handler h;
    {
      std::lock_guard lock(mu);
      // Recorded before the lookup and before any delay, so requests that end in 404 count too,
      // and a test can see a request whose reply is still held back.
      received.push_back(r);
      if (auto it = handlers.find(r.path); it != handlers.end()) h = it->second;
    }
    if (!h) return Reply::text(404, "404 page not found\n");
    try {
      return h(r);
    } catch (const std::exception& e) {
      return Reply::text(500, std::string("handler threw: ") + e.what());
    }
  }

  asio::awaitable<void> wait(Conn& c, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    // A cancel that came before the timer was armed would have no effect, so the flag is checked
    // first. It is checked again after the wait, because a timer that had already expired
    // completes without an error.
    if (stopping) throw std::runtime_error("server stopping");
    c.timer.expires_after(d);
    co_await c.timer.async_wait(asio::use_awaitable);
    if (stopping) throw std::runtime_error("server stopping");
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    try {
      // The buffer outlives a single request because a read may already contain the start of the
      // next one on the same connection.
      beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(c->sock, buf, req, asio::use_awaitable);

        Received r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        // "/a?x=1" gives "/a"; without a question mark find returns npos and the whole target is
        // kept.
        r.path = r.target.substr(0, r.target.find('?'));
        for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
        r.body = req.body();
        // The handler runs on the server thread, so one that blocks holds up all connections. The
        // delay fields of Reply wait without doing that.
        Reply reply = answer(r);

        co_await wait(*c, reply.delayHeaders);
        if (reply.raw) {
          co_await asio::async_write(c->sock, asio::buffer(*reply.raw), asio::use_awaitable);
          // Raw bytes may not form a complete HTTP message, so the connection ends here instead of
          // being reused.
          break;
        }

        http::response<http::string_body> res;
        res.version(req.version());
        res.result(static_cast<unsigned>(reply.status));
        if (!reply.reason.empty()) res.reason(reply.reason);
        // insert keeps repeated names, so a reply can carry two headers of the same name.
        for (const auto& [k, v] : reply.headers) res.insert(k, v);
        res.body() = reply.body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();

        if (reply.delayMidBody.count() <= 0) {
          co_await http::async_write(c->sock, res, asio::use_awaitable);
        } else {
          http::response_serializer<http::string_body> sr(res);
          co_await http::async_write_header(c->sock, sr, asio::use_awaitable);
          // The header already announces the full length, so the client knows that more is to come
          // during the pause. A body of 5 bytes goes out as 2 and then 3.
          std::size_t half = reply.body.size() / 2;
          co_await asio::async_write(c->sock, asio::buffer(reply.body.data(), half), asio::use_awaitable);
          co_await wait(*c, reply.delayMidBody);
          co_await asio::async_write(
              c->sock, asio::buffer(reply.body.data() + half, reply.body.size() - half), asio::use_awaitable);
        }
        if (!req.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The peer went away, sent garbage, or the server is stopping.
    }
    // Shutdown may have closed the socket already, so errors from closing it again are dropped.
    beast::error_code ignored;
    c->sock.shutdown(tcp::socket::shutdown_send, ignored);
    c->sock.close(ignored);
    conns.erase(c);
  }
};

HttpServer::HttpServer(uint16_t port) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  // With port 0 the system picks a free one, so the real number is read back. The socket is
  // listening before the constructor returns, and clients can connect at once.
  m.port = m.acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns immediately when there is no work.
  asio::co_spawn(m.ioc, m.acceptLoop(), asio::detached);
  m.thread = std::thread([&m] { m.ioc.run(); });
}

HttpServer::~HttpServer() {
  Impl& m = *impl_;
  asio::post(m.ioc, [&m] {
    // Set before anything is closed, so that acceptLoop takes the failed accept as the end and
    // does not try again.
    m.stopping = true;
    beast::error_code ignored;
    m.acceptor.close(ignored);
    // Coroutines resume on this same thread, after this function has returned, so none can erase
    // from conns during the loop.
    for (const auto& c : m.conns) {
      c->timer.cancel();
      c->sock.close(ignored);
    }
  });
  // Every coroutine ends on its own once its socket and timer are closed,
  // and run() returns when none is left.
  m.thread.join();
}

uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string HttpServer::url(std::string_view path) const { return base() + std::string(path); }

// A second call for the same path replaces the handler, also while the server is running; a call
// in progress finishes with its own copy.
void HttpServer::handle(std::string path, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(path)] = std::move(h);
}

void HttpServer::handle(std::string path, Reply fixed) {
  handle(std::move(path), [fixed = std::move(fixed)](const Received&) { return fixed; });
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<Received> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<Received> HttpServer::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Received> out;
  for (const auto& r : impl_->received) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t HttpServer::count(std::string_view path) const { return requests(path).size(); }

// Forgets the record only; the handlers stay.
void HttpServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
}

}  // namespace tarn::testsupport
