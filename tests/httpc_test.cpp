/*
 * Checks an HTTP GET client against local HTTP and HTTPS servers, and the rules that choose a
 * proxy as plain string functions. Each fetch test registers replies on a server, calls get with a
 * Request and looks at the result and often at what the server received. Replies with long pauses
 * show that limits, timeouts, stops and declined pieces end a transfer early. The proxy tests
 * parse a URL into a target first and then match it against bypass lists; proxy lists are matched
 * by scheme alone.
 */
#include "httpc/httpc.h"
#include "httpc/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cstdlib>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/https_server.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using tarn::ErrKind;
using tarn::httpc::get;
using tarn::httpc::Request;
using tarn::testsupport::HttpServer;
using tarn::testsupport::HttpsServer;
using tarn::testsupport::Received;
using tarn::testsupport::Reply;

namespace {

TEST(Httpc, FetchesBodyAndSendsHeaders) {
  HttpServer srv;
  srv.handle("/doc.json", Reply::json(R"({"ok":true})"));

  auto r = get(
      {.url = srv.url("/doc.json?x=1"), .headers = {{"Authorization", "Bearer tok-1"}, {"X-Extra", "yes"}}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");
  EXPECT_EQ(r->body, R"({"ok":true})");

  // The handler is looked up by path alone, while target keeps the query, so this shows that the
  // client sent "?x=1". The lookup of "authorization" below also relies on header names being
  // matched without regard to case.
  auto seen = srv.requests("/doc.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/doc.json?x=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("X-Extra"), "yes");
}

TEST(Httpc, StatusTextFromTheStatusLine) {
  HttpServer srv;
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string text;
  };
  // Builds a complete response from a given status line, so that one without a reason phrase can
  // be sent. Content-Length must match the two-byte body "no".
  auto raw = [](std::string statusLine) {
    Reply r;
    r.raw = statusLine + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
    return r;
  };
  Reply custom = Reply::text(503, "later");
  custom.reason = "Down For Maintenance";
  // A reason sent by the server is kept as it is. If it is missing, with or without a trailing
  // space, the usual phrase for the code is filled in; 599 has none, so the text is the number
  // alone.
  std::vector<Case> cases = {
      {"/401", Reply::text(401, "who?"), 401, "401 Unauthorized"},
      {"/403", Reply::text(403, "no"), 403, "403 Forbidden"},
      {"/503", Reply::text(503, "busy"), 503, "503 Service Unavailable"},
      {"/custom", custom, 503, "503 Down For Maintenance"},
      {"/bare503", raw("HTTP/1.1 503"), 503, "503 Service Unavailable"},
      {"/bare503sp", raw("HTTP/1.1 503 "), 503, "503 Service Unavailable"},
      {"/bare599", raw("HTTP/1.1 599"), 599, "599"},
  };
  for (const auto& c : cases) srv.handle(c.name, c.reply);
  for (const auto& c : cases) {
    auto r = get({.url = srv.url(c.name)});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->statusText, c.text) << c.name;
  }
}

TEST(Httpc, BodyIsCutAtTheLimit) {
  HttpServer srv;
  std::string big(10000, 'x');
  // A repeating alphabet instead of a single letter, so the comparison also shows that the
  // beginning of the body was kept and not some other part.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  srv.handle("/big", Reply::text(200, big));

  struct Case {
    size_t limit;
    std::string want;
  };
  // Being cut short is not an error: the call succeeds with status 200. A limit of 0 means an
  // empty body, not an unlimited one.
  for (const auto& c : std::vector<Case>{{1000, big.substr(0, 1000)}, {10000, big}, {20000, big}, {0, ""}}) {
    auto r = get({.url = srv.url("/big"), .maxBody = c.limit});
    ASSERT_TRUE(r) << c.limit << ": " << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want) << "limit " << c.limit;
  }
}

TEST(Httpc, TransferStopsOnceTheLimitIsReached) {
  // The second half of the body would only come after a pause far longer
  // than the time limit: reading on past the limit would end in a deadline.
  HttpServer srv;
  // 2 << 20 is 2 MiB, so the half sent before the pause already holds far more than the 1000 bytes
  // allowed.
  Reply r = Reply::text(200, std::string(2 << 20, 'z'));
  r.delayMidBody = 60s;
  srv.handle("/stall", r);

  auto got = get({.url = srv.url("/stall"), .timeout = 5s, .maxBody = 1000});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body, std::string(1000, 'z'));
}

// A streamed body arrives in pieces with the announced length and is not
// kept; declining a piece ends the transfer without waiting for the rest
// (which would only come after a pause far longer than the time limit).
TEST(Httpc, StreamedBodyGoesToTheCallback) {
  HttpServer srv;
  std::string big(2 << 20, 'q');
  srv.handle("/whole", Reply::text(200, big));
  Reply stalled = Reply::text(200, big);
  stalled.delayMidBody = 60s;
  srv.handle("/stall", stalled);

  std::string got;
  int64_t announced = 0;
  // maxBody is far below the 2 MiB sent, and the callback must still get everything: the limit
  // applies to a body that is kept, not to a streamed one.
  Request whole{.url = srv.url("/whole"), .maxBody = 10};
  whole.onBody = [&](std::string_view piece, int64_t total) {
    got.append(piece);
    announced = total;
    return true;
  };
  auto r = get(whole);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(got, big);
  EXPECT_EQ(announced, static_cast<int64_t>(big.size()));

  size_t seen = 0;
  Request stop{.url = srv.url("/stall"), .timeout = 5s};
  stop.onBody = [&](std::string_view piece, int64_t) {
    seen += piece.size();
    // Returning false declines further pieces. The call still counts as a success with status 200,
    // since the caller chose to end it.
    return seen < 1000;
  };
  r = get(stop);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  // Pieces come in sizes the test does not control, so the last one may carry seen well past 1000.
  // The upper bound shows that the half behind the pause was never delivered.
  EXPECT_GE(seen, 1000u);
  EXPECT_LT(seen, big.size());
}

// A transfer that waits for its headers, or stalls in the middle of the
// body, ends at its time limit (which covers both) or at a stop, long
// before the answer would come; a request made after the stop never starts.
TEST(Httpc, SlowTransfersEndAtTheLimitOrAStop) {
  HttpServer srv;
  Reply late = Reply::text(200, "late");
  late.delayHeaders = 60s;
  Reply stalled = Reply::text(200, std::string(4000, 'b'));
  stalled.delayMidBody = 60s;
  srv.handle("/late", late);
  srv.handle("/stalled", stalled);

  for (bool stopped : {false, true}) {
    for (std::string path : {"/late", "/stalled"}) {
      SCOPED_TRACE(path + (stopped ? " stopped" : " timed out"));
      std::stop_source stop;
      // Declared after stop, so it is destroyed and joined first, while the stop source it uses
      // still exists. In the timeout rounds it returns at once.
      std::jthread stopper([&] {
        if (!stopped) return;
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
      // Each round leaves one possible cause: with a stop coming after 200 ms the time limit is
      // 120 s, and without one it is 300 ms. Both are clear of the 60 s pause, so the error kind
      // shows which of them ended the transfer.
      auto r = get({.url = srv.url(path), .timeout = stopped ? 120s : 300ms, .stop = stop.get_token()});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, stopped ? ErrKind::canceled : ErrKind::deadline) << r.error().text;
      EXPECT_TRUE(r.error().text.starts_with("Get \"" + srv.url(path) + "\": ")) << r.error().text;
      if (stopped) {
        EXPECT_EQ(r.error().text, "Get \"" + srv.url(path) + "\": canceled");
      }
    }
  }
  // The stop is already requested when get is called, so the result must be canceled and not a
  // wait for the slow reply.
  std::stop_source before;
  before.request_stop();
  auto r = get({.url = srv.url("/late"), .stop = before.get_token()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::canceled);
}

TEST(Httpc, FollowsUpToTenRedirects) {
  HttpServer srv;
  srv.handle("/r0", Reply::text(200, "arrived"));
  // /rN needs exactly N redirects to reach /r0, with 302 for odd steps and 301 for even ones. /r10
  // is the longest chain allowed and /r11 is one too many.
  for (int i = 1; i <= 11; ++i) {
    srv.handle("/r" + std::to_string(i), Reply::redirect("/r" + std::to_string(i - 1), i % 2 ? 302 : 301));
  }

  auto ten = get({.url = srv.url("/r10")});
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->statusText, "200 OK");
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = get({.url = srv.url("/r11")});
  ASSERT_FALSE(eleven);
  // The error names the URL that was asked for, not the hop where the chain was given up.
  EXPECT_TRUE(eleven.error().text.starts_with("Get \"" + srv.url("/r11") + "\": ")) << eleven.error().text;
}

// A fetch that starts on https never follows a redirect to plain http, so
// the feeds cannot be moved into the clear; starts on http (the local
// development portal) and https-to-https redirects still work.
TEST(Httpc, RedirectsNeverLeaveHttps) {
  // Both servers offer /feed.json with different bodies, so the body tells which of them answered
  // in the end.
  HttpServer plain;
  HttpsServer tls;
  plain.handle("/feed.json", Reply::json(R"({"clear":true})"));
  tls.http().handle("/feed.json", Reply::json(R"({"tls":true})"));
  tls.http().handle("/to-http", Reply::redirect(plain.url("/feed.json")));
  tls.http().handle("/to-HTTP",
                    Reply::redirect("HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/feed.json", 301));
  tls.http().handle("/to-https", Reply::redirect(tls.url("/feed.json"), 307));
  tls.http().handle("/to-relative", Reply::redirect("/feed.json"));
  plain.handle("/to-https", Reply::redirect(tls.url("/feed.json")));
  plain.handle("/to-http", Reply::redirect("/feed.json"));

  struct Case {
    std::string url;
    std::string body;  // empty: refused
  };
  const std::vector<Case> cases = {
      {tls.url("/to-http"), ""},
      {tls.url("/to-HTTP"), ""},
      {"HTTPS://localhost:" + std::to_string(tls.port()) + "/to-http", ""},
      {tls.url("/to-https"), R"({"tls":true})"},
      {tls.url("/to-relative"), R"({"tls":true})"},
      {plain.url("/to-https"), R"({"tls":true})"},
      {plain.url("/to-http"), R"({"clear":true})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    // Clears what earlier rows caused, so the count below speaks for this row alone.
    plain.clearRequests();
    auto r = get({.url = tc.url, .timeout = 10s, .caFile = tls.caFile()});
    if (tc.body.empty()) {
      ASSERT_FALSE(r) << r->body;
      EXPECT_TRUE(r.error().text.starts_with("Get \"" + tc.url + "\": redirect from https refused"))
          << r.error().text;
      // An error by itself would not be enough: the plain server must not have been asked at all,
      // since the request would already have gone out in the clear.
      EXPECT_EQ(plain.count("/feed.json"), 0u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.body);
  }
}

TEST(Httpc, TransportErrorsNameTheURL) {
  std::string closed;
  {
    // The server exists only inside this block. Afterwards its URL points to a port where it no
    // longer listens, which gives a connection failure.
    HttpServer gone;
    closed = gone.url("/x");
  }
  // The file URL must fail even where that file exists: the client is for HTTP and must not read
  // local files.
  for (std::string url : {closed, std::string("file:///etc/hostname"), std::string("not a url")}) {
    auto r = get({.url = url, .timeout = 5s});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, ErrKind::generic) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with("Get \"" + url + "\": ")) << r.error().text;
    // The frame around the URL, Get "": with its trailing space, is 8 characters long. Anything
    // beyond that is the reason.
    EXPECT_GT(r.error().text.size(), url.size() + 8) << "curl's reason is missing";
  }
}

TEST(Httpc, RefusesHeadersThatWouldSplitTheRequest) {
  HttpServer srv;
  srv.handle("/", Reply::text(200, "ok"));
  struct Case {
    std::string name, value, want;
  };
  // A line break in a value would end the header and start another, here X-Evil, and a lone \n is
  // refused like \r\n. Names may be neither empty nor contain a space.
  for (const auto& c : std::vector<Case>{
           {"Authorization", "Bearer t\r\nX-Evil: 1", "invalid header field value for \"Authorization\""},
           {"Authorization", "Bearer t\n", "invalid header field value for \"Authorization\""},
           {"Bad Name", "v", "invalid header field name \"Bad Name\""},
           {"", "v", "invalid header field name \"\""},
       }) {
    auto r = get({.url = srv.url("/"), .headers = {{c.name, c.value}}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, "Get \"" + srv.url("/") + "\": " + c.want);
  }
  // The refusal comes before anything is sent, so the server has seen no request at all.
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(Httpc, LoopbackBypassesTheProxy) {
  HttpServer srv;
  srv.handle("/", Reply::text(200, "direct"));
  // Nothing listens on the proxy's port; a proxied request would fail.
  std::string proxy;
  {
    HttpServer gone;
    proxy = gone.base();
  }
  // Held in optionals so that both can be ended right after the fetch, before a failing ASSERT
  // could leave the test. With both spellings set, the result does not depend on which one is
  // read.
  std::optional<tarn::testing_support::EnvVar> lower, upper;
  lower.emplace("http_proxy", proxy);
  upper.emplace("HTTP_PROXY", proxy);
  auto r = get({.url = srv.url("/")});
  lower.reset();
  upper.reset();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "direct");
}

TEST(Httpc, ManyFetchesAtOnce) {
  HttpServer srv;
  srv.handle("/echo", [](const Received& req) {
    Reply r = Reply::text(200, "n=" + req.header("X-N"));
    // The short delay keeps requests open long enough for the threads to overlap.
    r.delayHeaders = 5ms;
    return r;
  });

  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique across all threads, as kEach is below 1000: thread 3, fetch 7 sends 3007. The
        // server echoes it, so an answer that reached the wrong caller would not match.
        std::string n = std::to_string(t * 1000 + i);
        auto r = get({.url = srv.url("/echo"), .headers = {{"X-N", n}}});
        // Workers only count successes, and the check after the join compares the total with 8 *
        // 20 = 160. An error, a wrong status or a mixed-up body each leave it short.
        if (r && r->status == 200 && r->body == "n=" + n) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(srv.count("/echo"), static_cast<size_t>(kThreads * kEach));
}

}  // namespace

// The rules that pick the proxy from the user's Windows settings; pure, so
// they run on every system.
namespace proxy_rules {

using tarn::httpc::bypassed;
using tarn::httpc::isLoopbackHost;
using tarn::httpc::parseTarget;
using tarn::httpc::proxyForScheme;

// Scheme and host come out in lowercase, user and password are dropped, IPv6 brackets are removed,
// and a missing port becomes 80 or 443 by scheme. The matching rules depend on this form.
TEST(HttpcProxy, TargetsOfURLs) {
  struct Case {
    std::string url, scheme, host, port;
  };
  for (const Case& c : std::vector<Case>{
           {"https://Portal.Example/launcher/status.json", "https", "portal.example", "443"},
           {"http://portal.example:8080/x?y#z", "http", "portal.example", "8080"},
           {"HTTP://user:pw@10.1.2.3/", "http", "10.1.2.3", "80"},
           {"http://[::1]:7779/", "http", "::1", "7779"},
           {"https://[fe80::1]/", "https", "fe80::1", "443"},
       }) {
    auto t = parseTarget(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->scheme, c.scheme) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
  // Without a scheme, with an empty scheme or with an empty host there is no target.
  for (const char* bad : {"portal.example/x", "://x", "http:///x"}) EXPECT_FALSE(parseTarget(bad)) << bad;
}

TEST(HttpcProxy, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "app.localhost", "127.0.0.1", "127.1.2.3", "::1"})
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  // These look like loopback but are not: "127.example" is a name and not an address, and
  // "localhost.example" has localhost at the front, where only the last label counts.
  for (const char* h : {"10.0.0.1", "127.example", "localhost.example", "::2", "128.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

// An entry must match the whole host: "*.corp.example" does not cover corp.example itself, and
// "10.*" does not match 110.1.2.3. A port or scheme in an entry narrows it to that port or scheme.
// <local> stands for names without a dot, and entries may be separated by semicolons, commas or
// spaces.
TEST(HttpcProxy, BypassListsAndLocal) {
  struct Case {
    std::string list, url;
    bool bypass;
  };
  for (const Case& c : std::vector<Case>{
           {"", "https://portal.example/", false},
           {"<local>", "http://intranet/", true},
           {"<local>", "http://portal.example/", false},
           {"*.corp.example", "https://wiki.corp.example/", true},
           {"*.corp.example", "https://corp.example/", false},
           {"corp.example;*.other", "https://CORP.example/", true},
           {"10.*", "http://10.1.2.3:8080/", true},
           {"10.*", "http://110.1.2.3/", false},
           {"portal.example:8443", "https://portal.example:8443/", true},
           {"portal.example:8443", "https://portal.example/", false},
           {"http://portal.example", "http://portal.example/", true},
           {"http://portal.example", "https://portal.example/", false},
           {"a.example, b.example  c.example", "https://c.example/", true},
           {"[fe80::1]", "http://[fe80::1]/", true},
       }) {
    auto t = parseTarget(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(bypassed(*t, c.list), c.bypass) << c.list << " / " << c.url;
  }
}

// An entry without a scheme serves every scheme. Otherwise the entry for the asked scheme comes
// first, then socks as a fallback, and with neither the answer is empty, meaning no proxy. Missing
// ports become 80 for an http proxy and 1080 for socks.
TEST(HttpcProxy, ProxyListsPerScheme) {
  struct Case {
    std::string list, scheme, want;
  };
  for (const Case& c : std::vector<Case>{
           {"proxy.corp:3128", "https", "http://proxy.corp:3128"},
           {"proxy.corp", "http", "http://proxy.corp:80"},
           {"http=web.corp:8080;https=tls.corp:8443", "https", "http://tls.corp:8443"},
           {"http=web.corp:8080;https=tls.corp:8443", "http", "http://web.corp:8080"},
           {"http=web.corp:8080", "https", ""},
           {"ftp=f.corp:21;socks=s.corp", "https", "socks4://s.corp:1080"},
           {"https=tls.corp:8443;socks=s.corp:1081", "https", "http://tls.corp:8443"},
           {"http://web.corp:8080", "https", "http://web.corp:8080"},
           {"a.corp:1;b.corp:2", "", "http://a.corp:1"},  // a script's answer: the first
           {"[fd00::1]:3128", "https", "http://[fd00::1]:3128"},
           {"", "https", ""},
       }) {
    EXPECT_EQ(proxyForScheme(c.list, c.scheme), c.want) << c.list << " / " << c.scheme;
  }
}

TEST(HttpcProxy, TheEnvironmentWins) {
  tarn::testing_support::EnvVar env("https_proxy", "http://proxy.example:3128");
  // The host is not loopback, so the empty answer comes from https_proxy being set and not from a
  // bypass.
  EXPECT_FALSE(tarn::httpc::proxyFor("https://portal.example/launcher/status.json"));
}

}  // namespace proxy_rules
