#include "base/common.h"

#include "ui/httpd.h"

#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.h"
#include "base/hostport.h"
#include "base/log.h"
#include "ui/query.h"

namespace tarn::ui {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kActionThreads = 4;
constexpr auto kReadThreads = 4;
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr std::chrono::seconds kDrainTime{1};

// What one request shares with the watcher of its connection and with a
// shutdown: whether the client is gone and how to wake an event stream.
struct reqState {
  std::stop_source stop;
  asio::steady_timer* streamTimer = nullptr;
  bool ended = false;  // the request is answered; late watcher news is ignored

  void halt() {
    stop.request_stop();
    if (streamTimer) streamTimer->cancel();
  }
};

using steady = std::chrono::steady_clock;

// Where a connection is in its life: what a shutdown or a newcomer looking
// for room may do with it.
enum class phase {
  idle,    // waiting for a request: closed at once by a shutdown
  header,  // a request's header block arriving: likewise
  body,    // its body arriving: a shutdown lets it finish
  busy,    // being answered (an event stream too)
};

struct conn {
  explicit conn(tcp::socket s) : sock(std::move(s)), deadline(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer deadline;  // closes the socket when a time limit runs out
  beast::flat_buffer buf;
  phase at = phase::idle;
  steady::time_point since = steady::now();     // when it began waiting for its current request
  bool dropped = false;                         // closed by the server; its coroutine is ending
  std::optional<steady::time_point> streaming;  // when its event stream began
  std::shared_ptr<reqState> cur;

  // Closes the connection unless disarm() comes within d: a client that is
  // slower than that has lost its claim on a descriptor.
  void arm(const std::shared_ptr<conn>& self, std::chrono::milliseconds d) {
    deadline.expires_after(d);
    deadline.async_wait([w = std::weak_ptr<conn>(self)](error_code ec) {
      if (ec) return;
      if (auto c = w.lock()) c->drop();
    });
  }
  void disarm() { deadline.cancel(); }
  void drop() {
    dropped = true;
    error_code ec;
    sock.close(ec);
  }
};

bool hasField(const http::fields& f, std::string_view name) {
  return f.find(beast::string_view(name.data(), name.size())) != f.end();
}

// The headers every answer carries unless its handler chose otherwise.
void addSecurityHeaders(http::fields& f) {
  if (!hasField(f, "X-Frame-Options")) f.set("X-Frame-Options", std::string(FrameOptions));
  if (!hasField(f, "Content-Security-Policy")) f.set("Content-Security-Policy", std::string(ContentPolicy));
}

class streamImpl final : public Stream {
 public:
  streamImpl(std::shared_ptr<conn> c, reqState& rs, std::chrono::milliseconds writeTime)
      : c_(std::move(c)), rs_(rs), writeTime_(writeTime), timer_(c_->sock.get_executor()) {
    rs_.streamTimer = &timer_;
  }
  ~streamImpl() override { rs_.streamTimer = nullptr; }

  asio::awaitable<bool> write(std::string data) override {
    if (rs_.stop.stop_requested()) co_return false;
    error_code ec;
    // A page that stops reading would otherwise hold the stream for ever
    // once the socket's buffer is full.
    c_->arm(c_, writeTime_);
    co_await asio::async_write(c_->sock, http::make_chunk(asio::buffer(data)),
                               asio::redirect_error(asio::use_awaitable, ec));
    c_->disarm();
    co_return !ec;
  }

  asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point t) override {
    if (rs_.stop.stop_requested()) co_return false;
    timer_.expires_at(t);
    error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !rs_.stop.stop_requested();
  }

 private:
  std::shared_ptr<conn> c_;
  reqState& rs_;
  std::chrono::milliseconds writeTime_;
  asio::steady_timer timer_;
};

class serverImpl final : public HTTPServer {
 public:
  serverImpl(HandlerFunc h, Limits limits)
      : acc_(io_), h_(std::move(h)), limits_(limits), acceptPause_(io_) {}

  ~serverImpl() override {
    io_.stop();
    actions_.join();
    reads_.join();
  }

  Status listen(std::string_view addr) {
    // The host must be an IP address, so one without brackets may be IPv6.
    auto hp = splitHostPort(addr, BareColons::accept);
    if (!hp) return fail("ui: bad listen address " + std::string(addr));
    error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (ec) return fail("ui: bad listen address " + std::string(addr));
    int port = 0;
    for (char c : hp->port) {
      if (c < '0' || c > '9' || port > 65535) return fail("ui: bad listen address " + std::string(addr));
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return fail("ui: bad listen address " + std::string(addr));
    tcp::endpoint ep(ip, static_cast<uint16_t>(port));
    acc_.open(ep.protocol(), ec);
    if (!ec) acc_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc_.bind(ep, ec);
    if (!ec) acc_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("ui: listen " + std::string(addr) + ": " + ec.message());
    port_ = acc_.local_endpoint().port();
    return {};
  }

  uint16_t Port() const override { return port_; }

  void Serve() override {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    io_.run();
    std::lock_guard lock(mu_);
    served_ = true;
    cv_.notify_all();
  }

  void Shutdown(std::chrono::milliseconds limit) override {
    asio::post(io_, [this] { beginClose(); });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return drained_ || served_; })) {
      lock.unlock();
      asio::post(io_, [this] { forceClose(); });
      lock.lock();
      // Closed sockets end their coroutines promptly; one that waits on a
      // worker is abandoned with the io context.
      cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return drained_ || served_; });
    }
    lock.unlock();
    io_.stop();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    auto pause = limits_.acceptPause;
    for (;;) {
      error_code ec;
      tcp::socket s = co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (closing_) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || !acc_.is_open()) co_return;
        // A connection that died in the backlog is gone; the next may be fine.
        if (ec == asio::error::connection_aborted) continue;
        // Out of descriptors (or memory): the pending connection stays in
        // the backlog and an immediate retry fails again, so wait a while,
        // longer each time, until something has been closed.
        noteAcceptTrouble(ec);
        acceptPause_.expires_after(pause);
        co_await acceptPause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closing_) co_return;
        pause = std::min(pause * 2, limits_.acceptPauseMax);
        continue;
      }
      pause = limits_.acceptPause;
      if (liveConnections() >= limits_.maxConnections && !makeRoom()) {
        refuse(std::move(s));
        continue;
      }
      auto c = std::make_shared<conn>(std::move(s));
      conns_.insert(c);
      asio::co_spawn(io_, session(c), asio::detached);
    }
  }

  // Logs an accept failure once for a bout of them: the next line comes only
  // after accepting has worked for a minute.
  void noteAcceptTrouble(const error_code& ec) {
    auto now = steady::now();
    if (!lastAcceptTrouble_ || now - *lastAcceptTrouble_ > std::chrono::minutes(1)) {
      logf("ui: accept: {} - waiting before the next connection", ec.message());
    }
    lastAcceptTrouble_ = now;
  }

  std::size_t liveConnections() const {
    std::size_t n = 0;
    for (const auto& c : conns_) n += c->dropped ? 0 : 1;
    return n;
  }

  // Closes the connection that has waited longest for a request (idle, or a
  // request still arriving), so a flood of slow connections cannot lock the
  // page out. False when every connection is being answered.
  bool makeRoom() {
    std::shared_ptr<conn> oldest;
    for (const auto& c : conns_) {
      if (c->dropped || c->at == phase::busy) continue;
      if (!oldest || c->since < oldest->since) oldest = c;
    }
    if (!oldest) return false;
    oldest->drop();
    return true;
  }

  // At the cap, ends the event stream open longest to make room for a new
  // one.
  void makeStreamRoom() {
    std::size_t streams = 0;
    std::shared_ptr<conn> oldest;
    for (const auto& c : conns_) {
      if (c->dropped || !c->streaming) continue;
      ++streams;
      if (!oldest || *c->streaming < *oldest->streaming) oldest = c;
    }
    if (streams < limits_.maxStreams || !oldest) return;
    oldest->streaming.reset();
    if (oldest->cur) oldest->cur->halt();
    // Closed at once: a client that stopped reading would otherwise keep it
    // until its write gave up.
    oldest->drop();
  }

  // A short answer, sent without waiting, to a connection there is no room
  // for.
  void refuse(tcp::socket s) {
    static const std::string answer = [] {
      std::string body = "too many connections\n";
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\nX-Frame-Options: " +
             std::string(FrameOptions) + "\r\nContent-Security-Policy: " + std::string(ContentPolicy) +
             "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    error_code ec;
    s.non_blocking(true, ec);
    s.send(asio::buffer(answer), 0, ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  void beginClose() {
    closing_ = true;
    error_code ec;
    acc_.close(ec);
    acceptPause_.cancel();
    for (const auto& c : conns_) {
      if (c->at == phase::idle || c->at == phase::header) {
        c->sock.close(ec);
      } else if (c->cur && c->cur->streamTimer) {
        c->cur->halt();
      }
    }
    checkDrained();
  }

  void forceClose() {
    error_code ec;
    for (const auto& c : conns_) {
      if (c->cur) c->cur->halt();
      c->sock.close(ec);
    }
  }

  void checkDrained() {
    if (!closing_ || !conns_.empty()) return;
    std::lock_guard lock(mu_);
    drained_ = true;
    cv_.notify_all();
  }

  asio::awaitable<void> session(std::shared_ptr<conn> c) {
    try {
      co_await serveConn(c);
    } catch (const std::exception&) {
      // A broken connection or a handler bug ends this connection only.
    }
    error_code ec;
    c->disarm();
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
    conns_.erase(c);
    checkDrained();
  }

  // Watches the idle read side of the connection while a request is being
  // answered: end of stream means the page went away.
  void watch(const std::shared_ptr<conn>& c, const std::shared_ptr<reqState>& rs) {
    c->sock.async_wait(tcp::socket::wait_read, [this, c, rs](error_code ec) {
      if (rs->ended || ec == asio::error::operation_aborted) return;
      if (!ec) {
        char b;
        error_code pe;
        std::size_t n = c->sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, pe);
        if (pe == asio::error::would_block || pe == asio::error::try_again) {
          watch(c, rs);
          return;
        }
        if (!pe && n > 0) return;  // the next request is already arriving
      }
      rs->halt();
    });
  }

  asio::awaitable<void> writeError(const std::shared_ptr<conn>& self, http::status st,
                                   std::string_view text) {
    conn& c = *self;
    http::response<http::string_body> r{st, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    addSecurityHeaders(r.base());
    r.body() = std::string(text) + "\n";
    r.keep_alive(false);
    r.prepare_payload();
    error_code ec;
    c.arm(self, limits_.writeTime);
    co_await http::async_write(c.sock, r, asio::redirect_error(asio::use_awaitable, ec));
    c.disarm();
    if (ec) co_return;
    // Read what the client still sends, for a while, so that closing does
    // not reset the connection before it has read this answer.
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer t(c.sock.get_executor());
    t.expires_after(kDrainTime);
    t.async_wait([&c](error_code e) {
      if (!e) {
        error_code ce;
        c.sock.cancel(ce);
      }
    });
    std::size_t total = 0;
    char sink[4096];
    while (total < kDrainBytes) {
      std::size_t n =
          co_await c.sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
    t.cancel();
  }

  asio::awaitable<void> serveConn(std::shared_ptr<conn> self) {
    conn& c = *self;
    error_code ec;
    c.sock.non_blocking(true, ec);
    auto localPort = c.sock.local_endpoint(ec).port();
    for (;;) {
      c.at = phase::idle;
      c.since = steady::now();
      if (closing_) co_return;
      if (c.buf.size() == 0) {
        // Between requests the idle limit applies; from the first byte of
        // the next one, the request limit.
        c.arm(self, limits_.idleTime);
        co_await c.sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || c.dropped) co_return;
      }
      c.at = phase::header;
      c.arm(self, limits_.requestTime);
      http::request_parser<http::string_body> parser;
      parser.header_limit(MaxHeaderBytes);
      parser.body_limit(MaxBodyBytes);
      co_await http::async_read_header(c.sock, c.buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && parser.get()[http::field::expect].size() > 0) {
        auto expect = parser.get()[http::field::expect];
        if (iequalsAscii(std::string_view(expect.data(), expect.size()), "100-continue") &&
            !parser.is_done()) {
          auto len = parser.content_length();
          if (len && *len > MaxBodyBytes) {
            ec = http::error::body_limit;
          } else {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(c.sock, asio::buffer(cont.data(), cont.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
          }
        }
      }
      if (!ec && !parser.is_done()) {
        c.at = phase::body;
        co_await http::async_read(c.sock, c.buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      }
      c.disarm();
      c.at = phase::busy;
      // Closed for taking too long, or to make room: nothing more to say.
      if (c.dropped) co_return;
      if (ec == http::error::header_limit) {
        co_await writeError(self, http::status::request_header_fields_too_large, "request header too large");
        co_return;
      }
      if (ec == http::error::body_limit) {
        co_await writeError(self, http::status::payload_too_large, "request body too large");
        co_return;
      }
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::bad_descriptor || ec == http::error::partial_message) {
        co_return;
      }
      if (ec) {
        co_await writeError(self, http::status::bad_request, "bad request");
        co_return;
      }

      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.http11 = msg.version() >= 11;
      req.localPort = localPort;
      req.pools = {&actions_, &reads_};
      for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      std::string_view target = req.target;
      auto q = target.find('?');
      auto rawPath = target.substr(0, q);
      if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
      auto path = percentDecode(rawPath, false);
      if (rawPath.empty() || rawPath.front() != '/' || !path) {
        co_await writeError(self, http::status::bad_request, "bad request");
        co_return;
      }
      req.path = std::move(*path);
      bool keep = msg.keep_alive();
      bool head = msg.method() == http::verb::head;

      auto rs = std::make_shared<reqState>();
      req.ctx = rs->stop.get_token();
      c.cur = rs;
      watch(self, rs);

      Response res;
      try {
        res = co_await h_(req);
      } catch (const std::exception&) {
        res = Response{500,
                       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                       "internal error\n",
                       {}};
      }
      keep = keep && !closing_;

      if (!res.stream || head) {
        rs->ended = true;
        c.sock.cancel(ec);
        c.cur.reset();
        c.arm(self, limits_.writeTime);
        co_await writeWhole(c, res, keep, head);
        c.disarm();
        if (!keep) co_return;
        continue;
      }

      makeStreamRoom();
      c.streaming = steady::now();
      http::response<http::empty_body> hdr{static_cast<http::status>(res.status), 11};
      hdr.keep_alive(keep);
      hdr.chunked(true);
      for (const auto& [k, v] : res.headers) hdr.set(k, v);
      addSecurityHeaders(hdr.base());
      http::response_serializer<http::empty_body> sr{hdr};
      c.arm(self, limits_.writeTime);
      co_await http::async_write_header(c.sock, sr, asio::redirect_error(asio::use_awaitable, ec));
      c.disarm();
      bool ok = !ec;
      if (ok) {
        streamImpl s(self, *rs, limits_.writeTime);
        try {
          co_await res.stream(s);
        } catch (const std::exception&) {
          ok = false;
        }
      }
      if (ok) {
        c.arm(self, limits_.writeTime);
        co_await asio::async_write(c.sock, http::make_chunk_last(),
                                   asio::redirect_error(asio::use_awaitable, ec));
        c.disarm();
        ok = !ec;
      }
      rs->ended = true;
      c.sock.cancel(ec);
      c.cur.reset();
      // An event stream ends because the page left or the server is closing;
      // either way the connection is done.
      co_return;
    }
  }

  asio::awaitable<void> writeWhole(conn& c, Response& res, bool keep, bool head) {
    error_code ec;
    if (head) {
      http::response<http::empty_body> r{static_cast<http::status>(res.status), 11};
      for (const auto& [k, v] : res.headers) r.set(k, v);
      addSecurityHeaders(r.base());
      r.content_length(res.body.size());
      r.keep_alive(keep);
      http::response_serializer<http::empty_body> sr{r};
      co_await http::async_write_header(c.sock, sr, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    http::response<http::string_body> r{static_cast<http::status>(res.status), 11};
    for (const auto& [k, v] : res.headers) r.set(k, v);
    addSecurityHeaders(r.base());
    r.body() = std::move(res.body);
    r.keep_alive(keep);
    r.prepare_payload();
    co_await http::async_write(c.sock, r, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
  }

  asio::io_context io_{1};
  tcp::acceptor acc_;
  HandlerFunc h_;
  Limits limits_;
  asio::steady_timer acceptPause_;
  std::optional<steady::time_point> lastAcceptTrouble_;
  uint16_t port_ = 0;
  // Declared after io_: destroyed (stopped and joined) before it, so no
  // worker posts to a destroyed context.
  asio::thread_pool actions_{kActionThreads};
  asio::thread_pool reads_{kReadThreads};

  // io thread only
  std::set<std::shared_ptr<conn>> conns_;
  bool closing_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool drained_ = false;
  bool served_ = false;
};

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequalsAscii(k, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& kv : headers) {
    if (iequalsAscii(kv.first, name)) return true;
  }
  return false;
}

Result<std::unique_ptr<HTTPServer>> Listen(std::string_view addr, HandlerFunc h, Limits limits) {
  auto s = std::make_unique<serverImpl>(std::move(h), limits);
  if (auto st = s->listen(addr); !st) return fail(st.error());
  return std::unique_ptr<HTTPServer>(std::move(s));
}

}  // namespace tarn::ui
