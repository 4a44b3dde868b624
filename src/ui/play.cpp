#include "base/common.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/ascii.h"
#include "base/hostport.h"
#include "ui/query.h"
#include "ui/respond.h"
#include "ui/server.h"

namespace tarn::ui {

namespace {

constexpr std::string_view badHost = "bad host";
constexpr std::string_view badPort = "bad port";

// The first value of key in the query string, else in a submitted form.
std::string formValue(const Request& req, std::string_view key) {
  std::string v = queryValue(req.query, key);
  if (!v.empty()) return v;
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return v;
  std::string_view type = req.header("Content-Type");
  if (!type.starts_with("application/x-www-form-urlencoded")) return v;
  return queryValue(req.body, key);
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// host and port at the last colon, an IPv6 host in brackets; nothing when
// the address has no port or stray brackets or colons (a bracket anywhere
// but around the host would reach the game's command line).
std::optional<HostPort> splitTarget(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp || hp->host.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (hp->port.find_first_of("[]") != std::string::npos) return std::nullopt;
  return hp;
}

// A port as typed: decimal digits only, 1 to 65535.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A DNS host name: dot-separated labels of letters, digits and inner
// hyphens, each 1 to 63 characters, 253 in all. A name whose last label is
// all digits would be an IPv4 address, and must read as one.
bool hostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = h;;) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!asciiAlnum(c) && c != '-') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  bool numeric = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) return true;
  boost::system::error_code ec;
  asio::ip::make_address_v4(std::string(h), ec);
  return !ec;
}

// An IPv6 literal as written between brackets: hexadecimal groups, colons
// and an IPv4 tail; no zone ("%eth0").
bool ipv6Literal(std::string_view h) {
  if (h.empty() || h.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
  boost::system::error_code ec;
  asio::ip::make_address_v6(std::string(h), ec);
  return !ec;
}

bool loopbackTarget(const std::string& host) {
  if (iequalsAscii(host, "localhost")) return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return ip.to_v6().to_v4().is_loopback();
  return ip.is_loopback();
}

}  // namespace

asio::awaitable<std::optional<Response>> Server::dial(Request& req) {
  if (!meta_.tunnel.Connect || !meta_.tunnel.WaitConnected) co_return std::nullopt;
  Status st = co_await offload(*req.pools.actions, [this, &req] {
    meta_.tunnel.Connect();
    return meta_.tunnel.WaitConnected(req.ctx, DialWait);
  });
  if (!st) co_return textError(502, "cannot connect: " + st.error().text);
  co_await sleepFor(DialSettle);
  co_return std::nullopt;
}

asio::awaitable<Response> Server::play(Request& req) {
  std::string name = formValue(req, "server");
  const status::ServerView* view = nullptr;
  for (const auto& v : views_) {
    if (v.Name == name) {
      view = &v;
      break;
    }
  }
  if (!view) co_return textError(404, "unknown server");
  if (auto failed = co_await dial(req)) co_return std::move(*failed);

  std::string addr = "127.0.0.1:" + std::to_string(view->LocalGame);
  std::string appID;
  std::vector<std::string> args;
  if (view->Name.starts_with("cs2")) {
    appID = "730";
    args = {"+connect", addr};
  } else if (view->Project == "bramble") {
    appID = "10";
    args = {"+connect", addr};
  } else if (view->Project == "cinder") {
    appID = "252490";
    args = {"+connect", addr};
  } else if (view->Project == "dunmore") {
    // The player starts this game and joins the shown address by hand.
  } else {
    appID = "1250";
    args = {addr};
  }
  if (!appID.empty()) {
    Status st =
        co_await offload(*req.pools.actions, [this, &appID, &args] { return start_.Game(appID, args); });
    if (!st) co_return textError(500, st.error().text);
  }
  co_return textOK("launching " + view->Name);
}

asio::awaitable<Response> Server::connect(Request& req) {
  std::string addr = formValue(req, "addr");
  auto hp = splitTarget(addr);
  if (!hp || hp->host.empty()) co_return textError(400, "enter host:port (e.g. 1.2.3.4:7707)");
  // The host and port become the game's argument and part of a steam://
  // address: nothing but a name or an address may pass.
  if (hp->bracketed ? !ipv6Literal(hp->host) : !hostName(hp->host)) co_return textError(400, badHost);
  auto port = parsePort(hp->port);
  if (!port) co_return textError(400, badPort);
  if (loopbackTarget(hp->host)) {
    // Joining through the tunnel's own mirror: the relay must be up first.
    if (auto failed = co_await dial(req)) co_return std::move(*failed);
  }
  std::vector<std::string> args{joinHostPort(hp->host, std::to_string(*port))};
  Status st = co_await offload(*req.pools.actions, [this, &args] { return start_.Game("1250", args); });
  if (!st) co_return textError(500, st.error().text);
  co_return textOK("connecting to " + addr);
}

}  // namespace tarn::ui
