// The control panel against real HTTP on loopback: a real status feed and
// poller, the real server on an ephemeral port, callbacks of the test's own.
#include "base/common.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include "build_settings.h"
#include "portal_process.h"
#include "proto/base64.h"
#include "status/poller.h"
#include "support/build_paths.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/scratch.h"
#include "ui/embed.h"
#include "ui/login.h"
#include "ui/query.h"
#include "ui/server.h"

namespace tarn::ui {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Headers = testsupport::HeaderList;

using Resp = testsupport::Response;
using testsupport::fetch;
using testsupport::get;
using testsupport::post;
using testsupport::rawExchange;

// An event-stream reader: connects, sends the request, collects "data: "
// events with their arrival times.
class EventReader {
 public:
  explicit EventReader(uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(sock_, asio::buffer(req));
    start_ = std::chrono::steady_clock::now();
  }
  // Reads until n events arrived, the stream ended or the limit passed.
  void readEvents(std::size_t n, std::chrono::milliseconds limit = 10s) {
    bool stop = false;
    std::function<void()> more = [&] {
      sock_.async_read_some(asio::buffer(chunk_), [&](boost::system::error_code ec, std::size_t len) {
        raw_.append(chunk_.data(), len);
        parse();
        if (ec) ended = true;
        if (ec || events.size() >= n) {
          stop = true;
          return;
        }
        more();
      });
    };
    more();
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop && std::chrono::steady_clock::now() < deadline) io_.run_for(50ms);
    if (!stop) {
      sock_.cancel();
      io_.restart();
      io_.run_for(1s);
    }
  }
  void close() { sock_.close(); }

  std::string raw_;
  std::vector<std::string> events;                  // the JSON of each event
  std::vector<std::chrono::milliseconds> arrivals;  // since the request
  bool ended = false;

 private:
  void parse() {
    for (;;) {
      auto b = raw_.find("data: ", pos_);
      if (b == std::string::npos) return;
      auto e = raw_.find("\n\n", b);
      if (e == std::string::npos) return;
      events.push_back(raw_.substr(b + 6, e - b - 6 - 1 + 1));
      arrivals.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_));
      pos_ = e + 2;
    }
  }
  asio::io_context io_;
  tcp::socket sock_;
  std::array<char, 4096> chunk_{};
  std::size_t pos_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// --- tokens signed with the development token key --------------------------

struct Signer {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  std::string pubB64;
  Signer() {
    std::ifstream in(std::string(tarn::build::sourceDir()) + "/tools/dev-keys/token.seed");
    std::string text;
    in >> text;
    auto s = proto::DecodeStdBase64(text);
    if (!s || s->size() != 32) throw std::runtime_error("no development token seed");
    std::copy(s->begin(), s->end(), seed.begin());
    ed25519_sha512_public_key(pub.data(), seed.data());
    pubB64 = proto::EncodeStdBase64(std::span<const uint8_t>(pub));
  }
  std::string token(std::string_view sid, int64_t exp) const {
    std::string claims =
        "{\"sid\":\"" + std::string(sid) + "\",\"iat\":1,\"exp\":" + std::to_string(exp) + "}";
    std::string payload = proto::EncodeRawURLBase64(claims);
    std::array<uint8_t, 64> sig{};
    ed25519_sha512_sign(pub.data(), seed.data(), payload.size(),
                        reinterpret_cast<const uint8_t*>(payload.data()), sig.data());
    return payload + "." + proto::EncodeRawURLBase64(std::span<const uint8_t>(sig));
  }
  std::string valid(std::string_view sid) const {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return token(sid, now.count() + 3600);
  }
  std::string expired(std::string_view sid) const { return token(sid, 1000); }
};

// --- the panel under test ----------------------------------------------------

std::vector<status::ServerView> testViews() {
  return {
      {"prod1", "Oakhurst 1", "oakhurst", true, 7707, 7708},
      {"cs16a", "CS 1.6", "bramble", true, 27015, 27016},
      {"cs2a", "CS2", "bramble", true, 27025, 27026},
      {"rust1", "Rust", "cinder", true, 28015, 28016},
      {"dun1", "7DTD", "dunmore", true, 26900, 26901},
      {"dev1", "Dev", "oakhurst", false, 7717, 7718},
  };
}

constexpr std::string_view feedDoc = R"({"launcher_online":-1,"servers":[
  {"name":"prod1","label":"Oak <One> & co","up":true,"map":"KF-Farm","players":3,"max_players":6},
  {"name":"cs16a","up":false},
  {"name":"dev1","up":true,"map":"dev","players":1,"max_players":2}]})";

struct Launch {
  std::string appID;
  std::vector<std::string> args;
};

// Records what the panel starts instead of starting it.
struct Recorder {
  std::mutex mu;
  std::vector<Launch> games;
  std::vector<std::string> urls;
  std::string gameError, browserError;
  Starter starter() {
    return {[this](const std::string& id, const std::vector<std::string>& args) -> Status {
              std::lock_guard l(mu);
              games.push_back({id, args});
              if (!gameError.empty()) return fail(gameError);
              return {};
            },
            [this](const std::string& url) -> Status {
              std::lock_guard l(mu);
              urls.push_back(url);
              if (!browserError.empty()) return fail(browserError);
              return {};
            }};
  }
  std::vector<Launch> gamesNow() {
    std::lock_guard l(mu);
    return games;
  }
  std::vector<std::string> urlsNow() {
    std::lock_guard l(mu);
    return urls;
  }
};

// The panel's clock for the sign-in wait, moved on by the test.
struct FakeClock {
  std::atomic<int64_t> offsetSeconds{0};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  Clock clock() {
    return [this] { return base + std::chrono::seconds(offsetSeconds.load()); };
  }
};

class Panel {
 public:
  explicit Panel(Meta meta, std::string feed = std::string(feedDoc), Limits limits = {}) {
    feed_.handle("/status.json", testsupport::Reply::json(std::move(feed)));
    poller_ = status::NewHTTPPoller(feed_.url("/status.json"), testViews());
    (void)poller_->Tick();
    server_ = New(testViews(), poller_.get(), std::move(meta), rec.starter(), time.clock());
    auto l = Listen("127.0.0.1:0", server_->Handler(), limits);
    if (!l) throw std::runtime_error(l.error().text);
    http_ = std::move(*l);
    port = http_->Port();
    thread_ = std::thread([this] { http_->Serve(); });
  }
  ~Panel() { stop(2s); }
  void stop(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return;
    http_->Shutdown(limit);
    thread_.join();
  }
  Server& server() { return *server_; }

  FakeClock time;  // before server_, which holds its clock
  Recorder rec;
  uint16_t port = 0;

 private:
  testsupport::HttpServer feed_;
  std::unique_ptr<status::Poller> poller_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HTTPServer> http_;
  std::thread thread_;
};

// A temporary folder for token files.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("ui_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::remove_all(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string file(std::string_view rel) const { return (path / rel).string(); }
};

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Starts a sign-in as the page does; answers where the portal is to send
// the browser back: the callback's path and query ("/auth/token?state=..."),
// "" when the sign-in did not start.
std::string callbackIn(const std::string& opened) {
  std::string cb = queryValue(opened.substr(opened.find('?') + 1), "cb");
  auto at = cb.find("/auth/token?");
  return at == std::string::npos ? "" : cb.substr(at);
}
std::string startSignIn(Panel& p) {
  if (post(p.port, "/auth/login").status != 200) return "";
  return callbackIn(p.rec.urlsNow().back());
}

// A sign-in as the page and the portal make it: the panel starts the
// sign-in ("/auth/login"), then the portal's redirect brings the token back
// to the callback it was given.
Resp signIn(Panel& p, const std::string& token, const std::string& nameQuery = "") {
  std::string cb = startSignIn(p);
  if (cb.empty()) return {};
  return get(p.port, cb + "&t=" + queryEscape(token) + nameQuery);
}

// Headers of a request the panel's own page sends.
Headers ownPage(uint16_t port) { return {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}; }

// --- routes --------------------------------------------------------------------

TEST(Routes, StatusesAndTexts) {
  Panel p({.release = {.Version = "1.2.17"}});
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // "" = not checked
  } cases[] = {
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/static/missing.js", 404, "404 page not found\n"},
      {"GET", "/assets/", 404, "404 page not found\n"},
      {"POST", "/play?server=nope", 404, "unknown server\n"},
      {"POST", "/play", 404, "unknown server\n"},
      {"POST", "/play?server=%zz", 404, "unknown server\n"},
      {"GET", "/open/discord", 405, "POST only\n"},
      {"GET", "/open/nosuch", 405, "POST only\n"},
      {"POST", "/open/nosuch", 404, "404 page not found\n"},
      {"POST", "/open/link?key=shop", 404, "404 page not found\n"},
      {"POST", "/win/close", 404, "404 page not found\n"},
      {"POST", "/win/minimize", 404, "404 page not found\n"},
      {"POST", "/update/run", 501, "this build cannot self-update - use the manual download\n"},
      {"GET", "/update/run", 405, "POST only\n"},
      {"GET", "/auth/login", 405, "POST only\n"},
      {"GET", "/auth/logout", 405, "POST only\n"},
      {"GET", "/auth/token?t=x", 500, "this launcher build cannot verify sign-in tokens\n"},
      {"POST", "/connect?addr=1.2.3.4", 400, "enter host:port (e.g. 1.2.3.4:7707)\n"},
      {"POST", "/connect?addr=:7707", 400, "enter host:port (e.g. 1.2.3.4:7707)\n"},
      {"POST", "/connect?addr=::1:7707", 400, "enter host:port (e.g. 1.2.3.4:7707)\n"},
      {"POST", "/connect?addr=1.2.3.4:abc", 400, "bad port\n"},
      {"POST", "/connect?addr=1.2.3.4:", 400, "bad port\n"},
      {"GET", "/st%zzatus", 400, "bad request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Resp r = fetch(p.port, c.method, c.target, ownPage(p.port));
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
  EXPECT_TRUE(p.rec.gamesNow().empty());
  EXPECT_TRUE(p.rec.urlsNow().empty());
}

TEST(Routes, PageAndEmbeddedFiles) {
  Panel p({});
  const EmbeddedFile* page = FindFile("templates/index.html");
  ASSERT_NE(page, nullptr);
  for (std::string method : {"GET", "POST"}) {
    Resp r = fetch(p.port, method, "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, page->data);
  }
  for (const auto& f : EmbeddedFiles()) {
    if (!f.path.starts_with("static/") && !f.path.starts_with("assets/")) continue;
    Resp r = get(p.port, "/" + std::string(f.path));
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.body, f.data) << f.path;
    EXPECT_EQ(r.header("content-type"), ContentType(f.path));
  }
  Resp head = fetch(p.port, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(page->data.size()));
}

TEST(Embedded, ContentTypesAndLookup) {
  struct {
    std::string_view path, type;
  } cases[] = {
      {"templates/index.html", "text/html; charset=utf-8"},
      {"static/app.js", "text/javascript; charset=utf-8"},
      {"static/style.css", "text/css; charset=utf-8"},
      {"assets/tarn-logo.png", "image/png"},
      {"assets/BANNER.PNG", "image/png"},
      {"assets/readme", "application/octet-stream"},
      {"a.b/readme", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.path), c.type) << c.path;
  auto files = EmbeddedFiles();
  ASSERT_FALSE(files.empty());
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  std::ifstream in(std::string(tarn::build::sourceDir()) + "/src/ui/web/templates/index.html",
                   std::ios::binary);
  std::string disk(std::istreambuf_iterator<char>(in), {});
  // The page's external addresses are build settings filled in when it is embedded.
  std::string_view site = build::CommunitySite;
  std::string_view host = site.substr(site.find("://") + 3);
  host = host.substr(0, host.find_first_of("/:"));
  for (auto [token, value] :
       {std::pair<std::string_view, std::string_view>{"@DownloadPage@", build::DownloadPage},
        {"@CommunitySite@", site},
        {"@CommunityHost@", host}}) {
    for (size_t at; (at = disk.find(token)) != std::string::npos;) disk.replace(at, token.size(), value);
  }
  EXPECT_EQ(FindFile("templates/index.html")->data, disk);
  EXPECT_EQ(FindFile("templates"), nullptr);
  EXPECT_EQ(FindFile("../templates/index.html"), nullptr);
}

TEST(Routes, PlayChoosesTheLaunch) {
  std::atomic<int> connects{0};
  std::vector<std::chrono::milliseconds> waits;
  std::mutex mu;
  Meta m;
  m.tunnel.Connect = [&] { ++connects; };
  m.tunnel.WaitConnected = [&](std::stop_token, std::chrono::milliseconds d) -> Status {
    std::lock_guard l(mu);
    waits.push_back(d);
    return {};
  };
  Panel p(std::move(m));
  struct Case {
    std::string target;
    std::string appID;  // "" = nothing started
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {"/play?server=prod1", "1250", {"127.0.0.1:7707"}, "launching prod1"},
      {"/play?server=cs2a", "730", {"+connect", "127.0.0.1:27025"}, "launching cs2a"},
      {"/play?server=cs16a", "10", {"+connect", "127.0.0.1:27015"}, "launching cs16a"},
      {"/play?server=rust1", "252490", {"+connect", "127.0.0.1:28015"}, "launching rust1"},
      {"/play?server=dun1", "", {}, "launching dun1"},
      {"/play?server=dev1", "1250", {"127.0.0.1:7717"}, "launching dev1"},
  };
  int dials = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto before = p.rec.gamesNow().size();
    Resp r = post(p.port, c.target);
    ++dials;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(connects.load(), dials);
    auto games = p.rec.gamesNow();
    if (c.appID.empty()) {
      EXPECT_EQ(games.size(), before);
    } else {
      ASSERT_EQ(games.size(), before + 1);
      EXPECT_EQ(games.back().appID, c.appID);
      EXPECT_EQ(games.back().args, c.args);
    }
  }
  // The name may also come in a submitted form.
  Resp r = fetch(p.port, "POST", "/play",
                 {{"Content-Type", "application/x-www-form-urlencoded"}, ownPage(p.port)[0]}, "server=cs2a");
  EXPECT_EQ(r.body, "launching cs2a");
  std::lock_guard l(mu);
  for (auto d : waits) EXPECT_EQ(d, 12s);
}

TEST(Routes, PlayAndConnectFailures) {
  Meta m;
  m.tunnel.Connect = [] {};
  m.tunnel.WaitConnected = [](std::stop_token, std::chrono::milliseconds) -> Status {
    return fail("still connecting - try again in a moment");
  };
  Panel p(std::move(m));
  Resp r = post(p.port, "/play?server=prod1");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "cannot connect: still connecting - try again in a moment\n");
  r = post(p.port, "/connect?addr=127.0.0.1:7707");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(p.rec.gamesNow().empty());

  // A public address needs no tunnel; the launch error is the answer.
  p.rec.gameError = "exec: steam not found";
  r = post(p.port, "/connect?addr=1.2.3.4:7707");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "exec: steam not found\n");

  Panel q({});  // no Connect: nothing is dialled, the launch decides
  q.rec.gameError = "exec: steam not found";
  r = post(q.port, "/play?server=prod1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "exec: steam not found\n");
}

// Callbacks of a tunnel that is up at once; dials counts the waits for it.
Meta connectingAtOnce(std::atomic<int>& dials) {
  Meta m;
  m.tunnel.Connect = [] {};
  m.tunnel.WaitConnected = [&dials](std::stop_token, std::chrono::milliseconds) -> Status {
    ++dials;
    return {};
  };
  return m;
}

TEST(Routes, ConnectDialsOnlyForLoopback) {
  std::atomic<int> dials{0};
  Panel p(connectingAtOnce(dials));
  struct Case {
    std::string addr;  // as typed, escaped for the query
    std::string target;
    bool dial;
    std::string typed;
  } cases[] = {
      {"%5B%3A%3A1%5D%3A7707", "[::1]:7707", true, "[::1]:7707"},
      {"1.2.3.4:7707", "1.2.3.4:7707", false, "1.2.3.4:7707"},
      {"localhost:7707", "localhost:7707", true, "localhost:7707"},
      {"127.9.9.9:27015", "127.9.9.9:27015", true, "127.9.9.9:27015"},
      {"%5B%3A%3Affff%3A127.0.0.1%5D%3A1", "[::ffff:127.0.0.1]:1", true, "[::ffff:127.0.0.1]:1"},
      {"play-1.eu.tarn.example:65535", "play-1.eu.tarn.example:65535", false, "play-1.eu.tarn.example:65535"},
      {"example.org:7707", "example.org:7707", false, "example.org:7707"},
      {"%5B2001%3Adb8%3A%3A1%5D%3A7707", "[2001:db8::1]:7707", false, "[2001:db8::1]:7707"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    int before = dials.load();
    Resp r = post(p.port, "/connect?addr=" + c.addr);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "connecting to " + c.typed);
    EXPECT_EQ(dials.load() - before, c.dial ? 1 : 0);
    auto games = p.rec.gamesNow();
    ASSERT_FALSE(games.empty());
    EXPECT_EQ(games.back().appID, "1250");
    EXPECT_EQ(games.back().args, std::vector<std::string>{c.target});
  }
}

// The typed address becomes the game's argument and part of a steam://
// address: only a host name or an IP address (IPv6 in brackets) and a port
// from 1 to 65535 pass; nothing else is dialled or started.
TEST(Routes, ConnectRefusesWhatIsNoAddress) {
  std::atomic<int> dials{0};
  Panel p(connectingAtOnce(dials));
  const std::string hostPort = "enter host:port (e.g. 1.2.3.4:7707)\n", badHost = "bad host\n",
                    badPort = "bad port\n";
  struct Case {
    std::string typed, body;
  } cases[] = {
      {"1.2.3.4 :7707", badHost},
      {"evil.example -novid:7707", badHost},
      {"1.2.3.4:77 07", badPort},
      {"\"1.2.3.4\":7707", badHost},
      {"'x':7707", badHost},
      {":7707", hostPort},
      {"1.2.3.4:0", badPort},
      {"1.2.3.4:65536", badPort},
      {"1.2.3.4:99999", badPort},
      {"1.2.3.4:-1", badPort},
      {"1.2.3.4:+7707", badPort},
      {"1.2.3.4:77o7", badPort},
      {"1.2.3.4:0x1e1b", badPort},
      {"2001:db8::1:7707", hostPort},
      {"::1:7707", hostPort},
      {"evil.example;rm -rf ~:7707", badHost},
      {"a;b:7707", badHost},
      {"host_name:7707", badHost},
      {"-flag:7707", badHost},
      {"a..b:7707", badHost},
      {"999.1.1.1:7707", badHost},
      {"1.2.3:7707", badHost},
      {"%2Fetc%2Fpasswd:7707", badHost},
      {"[fe80::1%25eth0]:7707", badHost},
      {"[1.2.3.4]:7707", badHost},
      {"[not-ipv6]:7707", badHost},
      {"[]:7707", hostPort},
      {std::string(64, 'a') + ".example:7707", badHost},
      {"caf\xc3\xa9.example:7707", badHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Resp r = post(p.port, "/connect?addr=" + queryEscape(c.typed));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(dials.load(), 0);
  EXPECT_TRUE(p.rec.gamesNow().empty());

  struct Good {
    std::string typed, target;
  } good[] = {
      {"Play.Tarn-Games.example:7707", "Play.Tarn-Games.example:7707"},
      {"localhost:1", "localhost:1"},
      {"203.0.113.9:27015", "203.0.113.9:27015"},
      {"[2001:DB8::a]:7707", "[2001:DB8::a]:7707"},
      {"[::1]:07707", "[::1]:7707"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.typed);
    Resp r = post(p.port, "/connect?addr=" + queryEscape(g.typed));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "connecting to " + g.typed);
    ASSERT_FALSE(p.rec.gamesNow().empty());
    EXPECT_EQ(p.rec.gamesNow().back().args, std::vector<std::string>{g.target});
  }
}

// A /play waiting for the tunnel holds up neither other requests nor event
// streams, and its wait ends when the page goes away.
TEST(Routes, SlowPlayBlocksNothingAndEndsWithItsClient) {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, sawStop = false;
  Meta m;
  m.tunnel.Connect = [] {};
  m.tunnel.WaitConnected = [&](std::stop_token ctx, std::chrono::milliseconds) -> Status {
    std::unique_lock l(mu);
    waiting = true;
    cv.notify_all();
    std::condition_variable_any cva;
    // Waits until the request's context ends (or 10 s as a safety net).
    cva.wait_for(l, ctx, 10s, [] { return false; });
    sawStop = ctx.stop_requested();
    cv.notify_all();
    return fail("canceled");
  };
  Panel p(std::move(m));

  asio::io_context io;
  tcp::socket slow(io);
  slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.port));
  std::string req = "POST /play?server=prod1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                    "\r\nX-TARN-Caller: page\r\nContent-Length: 0\r\n\r\n";
  asio::write(slow, asio::buffer(req));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return waiting; }));
  }
  EXPECT_EQ(get(p.port, "/status").status, 200);
  EventReader ev(p.port);
  ev.readEvents(1);
  EXPECT_EQ(ev.events.size(), 1u);
  ev.close();

  slow.close();  // the page went away
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return sawStop; }));
}

// --- documents ----------------------------------------------------------------

TEST(Documents, StatusRowsCensusAndPing) {
  struct Case {
    std::string name;
    std::string feed;
    std::function<int64_t()> players, ping;
    std::function<bool()> connected;
    std::string wantPrefix;
    int64_t wantPing;  // on the row that is up (prod1)
  } cases[] = {
      {"unknown census, 3 relay players", std::string(feedDoc), [] { return 3; }, nullptr, nullptr,
       R"({"connected":true,"online":3,"servers":[)", 0},
      {"unknown census, 0 relay players", std::string(feedDoc), [] { return 0; }, [] { return 0; },
       [] { return false; }, R"({"connected":false,"online":-1,"servers":[)", 0},
      {"known census wins", R"({"launcher_online":5,"servers":[{"name":"prod1","up":true}]})",
       [] { return 3; }, [] { return 42; }, nullptr, R"({"connected":true,"online":5,"servers":[)", 42},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meta m;
    m.tunnel.Players = c.players;
    m.tunnel.Ping = c.ping;
    m.tunnel.Connected = c.connected;
    Panel p(std::move(m), c.feed);
    Resp r = get(p.port, "/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    ASSERT_TRUE(r.body.starts_with(c.wantPrefix)) << r.body;
    EXPECT_TRUE(r.body.ends_with("]}\n"));
    auto prod = r.body.find(R"({"name":"prod1")");
    ASSERT_NE(prod, std::string::npos);
    EXPECT_NE(r.body.find("\"ping_ms\":" + std::to_string(c.wantPing), prod), std::string::npos);
    // Rows that are down never carry a ping.
    auto cs = r.body.find(R"({"name":"cs16a")");
    EXPECT_NE(r.body.find(R"("ping_ms":0,)", cs), std::string::npos);
  }
  // The whole first row, with the canonical HTML-safe escaping.
  Panel p({});
  Resp r = get(p.port, "/status");
  EXPECT_NE(
      r.body.find(R"({"name":"prod1","label":"Oak \u003cOne\u003e \u0026 co","project":"oakhurst",)"
                  R"("public":true,"up":true,"hostname":"","map":"KF-Farm","players":3,"max_players":6,)"
                  R"("ping_ms":0,"game_port":7707})"),
      std::string::npos)
      << r.body;
}

TEST(Documents, MetaAndLinks) {
  Meta m;
  m.release.Version = "1.2.17";
  m.release.MinClient = [] { return "1.10.0"; };
  m.release.UpdateAvail = [] { return "1.2.18"; };
  m.release.UpdateNotes = [] { return "<b>fixes</b> & more"; };
  m.Links = [] {
    return std::vector<links::Link>{{"hub", "Hub <x>", "", "https://account.tarn.example/", "", ""}};
  };
  Panel p(std::move(m));
  Resp r = get(p.port, "/meta");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"login_enabled":false,"mapper":false,"persona":"","sid":"","signed_in":false,"update_available":true,)"
      R"("update_notes":"\u003cb\u003efixes\u003c/b\u003e \u0026 more","update_required":true,)"
      R"("update_version":"1.2.18","version":"1.2.17"})"
      "\n");
  r = get(p.port, "/links");
  EXPECT_EQ(
      r.body,
      R"({"links":[{"key":"hub","label":"Hub \u003cx\u003e","desc":"","url":"https://account.tarn.example/",)"
      R"("proj":"","role":""}]})"
      "\n");

  Panel bare({.release = {.Version = "1.2.17"}});
  r = get(bare.port, "/meta");
  EXPECT_EQ(
      r.body,
      R"({"login_enabled":false,"mapper":false,"persona":"","sid":"","signed_in":false,"update_available":false,)"
      R"("update_notes":"","update_required":false,"update_version":"","version":"1.2.17"})"
      "\n");
  r = get(bare.port, "/links");
  EXPECT_NE(r.body.find(R"("key":"mapper")"), std::string::npos);  // the built-in default list

  // A copy the package manager owns: the banner's hint instead of a button.
  Panel packaged({.release = {.Version = "1.2.17",
                              .UpdateAvail = [] { return "1.2.18"; },
                              .UpdateHint = [] { return "use apt"; }}});
  EXPECT_EQ(
      get(packaged.port, "/meta").body,
      R"({"login_enabled":false,"mapper":false,"persona":"","sid":"","signed_in":false,"update_available":true,)"
      R"("update_hint":"use apt","update_notes":"","update_required":false,"update_version":"1.2.18",)"
      R"("version":"1.2.17"})"
      "\n");
  EXPECT_EQ(post(packaged.port, "/update/run").status, 501);
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '{'), 1 + static_cast<long>(links::Default().size()));
}

// --- event stream ----------------------------------------------------------------

TEST(Events, FirstAtOnceThenEverySecond) {
  std::atomic<int> snapshots{0};
  Meta m;
  m.tunnel.Connected = [&] {
    ++snapshots;
    return true;
  };
  Panel p(std::move(m));
  EventReader ev(p.port);
  ev.readEvents(2);
  ASSERT_EQ(ev.events.size(), 2u) << ev.raw_;
  EXPECT_LT(ev.arrivals[0], 900ms);
  auto gap = ev.arrivals[1] - ev.arrivals[0];
  EXPECT_GT(gap, 500ms);
  EXPECT_LT(gap, 5s);
  EXPECT_TRUE(ev.events[0].starts_with(R"({"connected":true,"online":-1,"servers":[)")) << ev.events[0];
  EXPECT_NE(ev.raw_.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(ev.raw_.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(ev.raw_.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(ev.raw_.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(ev.raw_.find("\ndata: {"), std::string::npos);
  EXPECT_EQ(ev.raw_.find("event:"), std::string::npos);

  // When the page goes away the stream stops computing documents.
  ev.close();
  std::this_thread::sleep_for(1500ms);  // a document being computed may still finish
  int settled = snapshots.load();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(settled, snapshots.load());
}

// While a self-update downloads, each event carries its progress after the
// status document's own keys; before and after, nothing of it.
TEST(Events, UpdateProgressOnlyWhileDownloading) {
  std::mutex mu;
  std::optional<Progress> now;
  Meta m;
  m.release.UpdateProgress = [&] {
    std::lock_guard l(mu);
    return now;
  };
  Panel p(std::move(m));
  EventReader ev(p.port);
  auto last = [&] { return ev.events.back(); };
  ev.readEvents(1);
  ASSERT_EQ(ev.events.size(), 1u);
  EXPECT_EQ(last().find("update_progress"), std::string::npos);

  struct Case {
    std::optional<Progress> progress;
    std::string tail;
  } cases[] = {
      {Progress{5, 104857600}, R"(],"update_progress":{"received":5,"total":104857600}})"},
      {Progress{700, -1}, R"(],"update_progress":{"received":700,"total":-1}})"},
      {std::nullopt, "]}"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(mu);
      now = c.progress;
    }
    // The event computed after the change, at the latest the one after next.
    ev.readEvents(ev.events.size() + 2);
    ASSERT_FALSE(ev.events.empty());
    EXPECT_TRUE(last().ends_with(c.tail)) << last();
    EXPECT_TRUE(last().starts_with(R"({"connected":true,"online":-1,"servers":[)")) << last();
  }
  // The plain status document never carries it.
  {
    std::lock_guard l(mu);
    now = Progress{1, 2};
  }
  EXPECT_EQ(get(p.port, "/status").body.find("update_progress"), std::string::npos);
}

TEST(Events, ShutdownEndsStreamsAndWaitsForRequests) {
  Panel p({});
  EventReader ev(p.port);
  ev.readEvents(1);
  ASSERT_EQ(ev.events.size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { p.stop(10s); });
  ev.readEvents(100, 10s);
  stopper.join();
  EXPECT_TRUE(ev.ended);
  EXPECT_NE(ev.raw_.find("\r\n0\r\n\r\n"), std::string::npos);  // a clean end of the chunked body
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST(Events, ShutdownLimitEndsAStuckRequest) {
  std::atomic<bool> stopped{false};
  std::atomic<bool> entered{false};
  Meta m;
  m.tunnel.Connect = [] {};
  m.tunnel.WaitConnected = [&](std::stop_token ctx, std::chrono::milliseconds) -> Status {
    entered = true;
    for (int i = 0; i < 1000 && !ctx.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    stopped = ctx.stop_requested();
    return fail("canceled");
  };
  Panel p(std::move(m));
  std::thread client([&] { post(p.port, "/play?server=prod1"); });
  for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  p.stop(300ms);
  client.join();
  for (int i = 0; i < 1000 && !stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped);
}

// --- actions -----------------------------------------------------------------

struct FakeWindow : window::controlImpl {
  std::mutex mu;
  std::vector<std::string> calls;
  void Close() override { record("close"); }
  void Drag() override { record("drag"); }
  void Minimize() override { record("minimize"); }
  void record(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
};

TEST(Actions, WindowCommands) {
  window::Controls ctl;
  Panel p({.shell = {.Win = &ctl}});
  EXPECT_EQ(post(p.port, "/win/close").status, 404);
  auto w = std::make_shared<FakeWindow>();
  ctl.set(w);
  // The page's commands, and another copy of the launcher asking this one to
  // close.
  for (std::string cmd : {"minimize", "drag"}) EXPECT_EQ(post(p.port, "/win/" + cmd).status, 200);
  EXPECT_EQ(post(p.port, "/win/close", {{"X-TARN-Caller", "launcher"}}).status, 200);
  std::lock_guard l(w->mu);
  EXPECT_EQ(w->calls, (std::vector<std::string>{"minimize", "drag", "close"}));
}

TEST(Actions, OpenPages) {
  Panel p({});
  struct Case {
    std::string method, target, url;
  } cases[] = {
      {"POST", "/open/discord", std::string(build::CommunitySite)},
      {"POST", "/open/downloads", std::string(build::DownloadPage)},
      {"POST", "/open/download", std::string(build::DownloadPage)},
      {"POST", "/open/link?key=shop&proj=bramble",
       links::Lookup(links::Default(), "shop", "bramble").value()},
      {"POST", "/open/link?key=hub&proj=", links::Lookup(links::Default(), "hub", "").value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Resp r = fetch(p.port, c.method, c.target, ownPage(p.port));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(p.rec.urlsNow().back(), c.url);
  }
  p.rec.browserError = "exec: no browser";
  Resp r = post(p.port, "/open/discord");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "exec: no browser\n");
}

TEST(Actions, UpdateRun) {
  std::atomic<int> quits{0};
  std::atomic<bool> fails{false};
  Meta m;
  m.release.Update = [&](std::stop_token) -> Status {
    if (fails) return fail("release: bad signature");
    return {};
  };
  m.shell.Quit = [&] { ++quits; };
  Panel p(std::move(m));
  fails = true;
  Resp r = post(p.port, "/update/run");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "update failed: release: bad signature\n");
  fails = false;
  r = post(p.port, "/update/run");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "updating");
  EXPECT_EQ(quits.load(), 0);  // the answer comes first
  for (int i = 0; i < 1000 && quits == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(quits.load(), 1);

  Panel noQuit({.release = {.Update = [](std::stop_token) -> Status { return {}; }}});
  EXPECT_EQ(post(noQuit.port, "/update/run").status, 501);
}

// --- safety against other web pages ------------------------------------------

// "/diag" answers what the launcher's diagnostics callback gives, as any
// JSON document; without the callback there is no such route.
TEST(Diag, DocumentFromTheCallback) {
  Panel without(Meta{});
  Resp none = get(without.port, "/diag");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  Panel p({.diagnostics = {.Diag = [] { return std::string(R"({"legs_made":2,"log":["a"]})"); }}});
  Resp r = get(p.port, "/diag");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"legs_made\":2,\"log\":[\"a\"]}\n");
}

// While a page holds the event stream each event carries the latest sample
// as "diag"; the sample is asked for only then, and "/status" never has it.
TEST(Events, DiagSampleWhileAPageListens) {
  std::atomic<int> asked{0};
  std::mutex mu;
  std::string sample;
  Meta m;
  m.diagnostics.DiagSample = [&] {
    ++asked;
    std::lock_guard l(mu);
    return sample;
  };
  Panel p(std::move(m));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(asked.load(), 0) << "asked with no page listening";

  EventReader ev(p.port);
  ev.readEvents(1);
  ASSERT_EQ(ev.events.size(), 1u);
  EXPECT_EQ(ev.events[0].find("\"diag\""), std::string::npos) << "no sample yet";
  {
    std::lock_guard l(mu);
    sample = R"({"t":5,"up":true})";
  }
  ev.readEvents(3);
  ASSERT_GE(ev.events.size(), 2u);
  const std::string& last = ev.events.back();
  EXPECT_TRUE(last.starts_with(R"({"connected":true,"online":-1,"servers":[)")) << last;
  EXPECT_TRUE(last.ends_with(R"(],"diag":{"t":5,"up":true}})")) << last;
  EXPECT_EQ(get(p.port, "/status").body.find("diag"), std::string::npos);
  EXPECT_GE(asked.load(), 2);
}

TEST(Guard, HostAndSiteChecks) {
  window::Controls ctl;
  auto w = std::make_shared<FakeWindow>();
  ctl.set(w);
  Panel p({.release = {.Version = "1.2.17"},
           .shell = {.Win = &ctl},
           .diagnostics = {.Diag = [] { return std::string(R"({"legs_made":0})"); }}});
  std::string port = std::to_string(p.port);
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
  } cases[] = {
      {"GET", "/status", {{"Host", "evil.example:" + port}}, 400},
      {"GET", "/diag", {{"Host", "evil.example:" + port}}, 400},
      {"GET", "/diag", {{"Host", "localhost:" + port}}, 200},
      {"GET", "/diag", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"GET", "/meta", {{"Host", "127.0.0.1:1"}}, 400},
      {"GET", "/", {{"Host", "127.0.0.1"}}, 400},
      {"GET", "/", {{"Host", "127.0.0.2:" + port}}, 400},
      {"GET", "/status", {{"Host", "localhost:" + port}}, 200},
      {"GET", "/status", {{"Host", "LocalHost:" + port}}, 200},
      {"GET", "/status", {{"Host", "[::1]:" + port}}, 200},
      {"POST", "/play?server=nope", {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/play?server=nope", {{"Origin", "null"}}, 403},
      {"POST", "/play?server=nope", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/win/close", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST", "/open/discord", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"POST", "/auth/logout", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/update/run", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/connect?addr=1.2.3.4:1", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/auth/login", {{"Origin", "http://evil.example"}}, 403},
      {"POST",
       "/play?server=nope",
       {{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}},
       404},
      {"POST", "/play?server=nope", {{"Origin", "http://localhost:" + port}}, 404},
      {"GET", "/status", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"GET", "/meta", {}, 200},
      // Actions by GET: what an image or a link on any page sends, with or
      // without a Referer (a browser without Fetch Metadata adds nothing).
      {"GET", "/play?server=prod1", {{"Referer", "https://evil.example/"}}, 405},
      {"GET", "/connect?addr=203.0.113.9:7707", {}, 405},
      {"GET", "/open/download", {}, 405},
      {"GET", "/win/close", {}, 405},
      {"HEAD", "/win/close", {}, 405},
      // A POST must show it is the panel's own: a form of another site
      // posted by such a browser carries nothing.
      {"POST", "/play?server=prod1", {}, 403},
      {"POST", "/win/close", {{"Referer", "http://127.0.0.1:" + port + "/"}}, 403},
      {"POST", "/play?server=nope", {{"Sec-Fetch-Site", "same-origin"}}, 404},
      {"POST", "/play?server=nope", {{"Sec-Fetch-Site", "none"}}, 404},
      {"POST", "/play?server=nope", {{"X-TARN-Caller", "page"}, {"Origin", "https://evil.example"}}, 403},
      {"POST", "/win/minimize", {{"X-TARN-Caller", "launcher"}}, 200},
      // Event streams: not for other sites.
      {"GET", "/events", {{"Origin", "https://evil.example"}}, 403},
      {"GET", "/events", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      // The portal's redirect is a cross-site navigation; a cross-site fetch is not.
      {"GET",
       "/auth/token?t=x",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       500},
      {"GET",
       "/auth/token?t=x",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}},
       403},
      {"GET",
       "/auth/token?t=x",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
       403},
      {"POST", "/auth/token?t=x", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + (c.headers.empty() ? "" : c.headers[0].second));
    Resp r = fetch(p.port, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
  }
  Resp none = fetch(p.port, "GET", "/meta", {}, {}, /*withHost=*/false);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(fetch(p.port, "GET", "/status", {{"Host", "evil.example:" + port}}).body, "host not allowed\n");
  std::lock_guard l(w->mu);
  EXPECT_EQ(w->calls, std::vector<std::string>{"minimize"});
  EXPECT_TRUE(p.rec.urlsNow().empty());
  EXPECT_TRUE(p.rec.gamesNow().empty());
}

TEST(Guard, HostileRequests) {
  Panel p({});
  std::string host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
  std::string huge(20000, 'a');
  struct Case {
    std::string name, bytes, statusLine;
  } cases[] = {
      {"huge header", "GET /status HTTP/1.1\r\n" + host + "X-Big: " + huge + "\r\n\r\n", "HTTP/1.1 431"},
      {"huge body",
       "POST /play HTTP/1.1\r\n" + host +
           "Content-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 200000\r\n\r\n" +
           std::string(200000, 'x'),
       "HTTP/1.1 413"},
      {"huge chunked body",
       "POST /play HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + "30000\r\n" +
           std::string(0x30000, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"bad header", "GET /status HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n", "HTTP/1.1 400"},
      {"absolute target", "GET http://evil/status HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400"},
      {"event stream without chunking", "GET /events HTTP/1.0\r\n" + host + "\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
       "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
       "Connection: close\r\nContent-Length: 13\r\n\r\nno streaming\n"},
      {"expect continue",
       "POST /play HTTP/1.1\r\n" + host +
           "X-TARN-Caller: page\r\nExpect: 100-continue\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\nserver=nope",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404"},
      {"expect continue, body too large",
       "POST /play HTTP/1.1\r\n" + host +
           "Expect: 100-continue\r\n"
           "Content-Length: 9999999\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request that keeps the connection open gets its answer long before this.
    std::string got = rawExchange(p.port, c.bytes, c.name == "expect continue" ? 1500ms : 10000ms);
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got.substr(0, 200);
  }
  // Still serving.
  EXPECT_EQ(get(p.port, "/status").status, 200);
  // Keep-alive: two requests on one connection, then the server waits for more.
  std::string two = "GET /meta HTTP/1.1\r\n" + host + "\r\nGET /links HTTP/1.1\r\n" + host + "\r\n";
  std::string got = rawExchange(p.port, two, 1500ms);
  EXPECT_EQ(std::count(got.begin(), got.end(), '{') >= 2, true);
  EXPECT_NE(got.find("\"links\""), std::string::npos);
}

TEST(Guard, ListenErrors) {
  for (std::string bad : {"nonsense", "127.0.0.1", "127.0.0.1:99999", "300.1.1.1:0", "127.0.0.1:x"}) {
    auto l = Listen(bad, {});
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().text, "ui: bad listen address " + bad);
  }
  auto first = Listen("127.0.0.1:0", {});
  ASSERT_TRUE(first);
  std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Listen(taken, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text.starts_with("ui: listen " + taken + ": ")) << second.error().text;
}

// --- sign-in -----------------------------------------------------------------

// Callbacks of a panel that signs in with s's tokens into tokenFile.
Meta signInMeta(const Signer& s, const std::string& tokenFile) {
  Meta m;
  m.signIn.TokenFile = tokenFile;
  m.signIn.TokenPub = s.pubB64;
  return m;
}

TEST(Login, SanitizeName) {
  std::string sixty(60, 'n');
  std::string withTab = sixty.substr(0, 20) + "\t" + sixty.substr(20);
  std::string euros;
  for (int i = 0; i < 20; ++i) euros += "\xe2\x82\xac";  // 3 bytes each
  struct {
    std::string in, want;
  } cases[] = {
      {"  Alice  ", "Alice"},
      {withTab, std::string(48, 'n')},
      {"a\x7f"
       "b\x01"
       "c",
       "abc"},
      {"<b>Bob</b>", "<b>Bob</b>"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {euros, euros.substr(0, 48)},              // 16 whole characters
      {"x" + euros, "x" + euros.substr(0, 45)},  // 47 bytes: the 16th euro would split
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x80\x83 Zed \xc2\xa0", "Zed"},
      {"", ""},
      // Bidirectional marks and overrides (U+202E, U+2066, U+2069, U+200F,
      // U+061C): "Totally You" must not be shown reversed or moved.
      {"\xe2\x80\xaeuoY yllatoT", "uoY yllatoT"},
      {"\xe2\x80\xae Bob \xe2\x80\xac", "Bob"},
      {"a\xe2\x81\xa6"
       "b\xe2\x81\xa9"
       "c\xe2\x80\x8f\xd8\x9c",
       "abc"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\x8e\xe2\x81\xa7\xe2\x81\xa8", ""},
      {"\xe2\x80\x8d\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x81\xaa"},  // U+200D, U+206A are not bidi controls
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeName(c.in), c.want) << c.in;
    EXPECT_LE(sanitizeName(c.in).size(), MaxNameBytes);
  }
}

TEST(Login, LoadAtStartUp) {
  Signer s;
  TempDir d;
  std::filesystem::create_directories(d.path);
  std::string tok = d.file("relay.token");
  auto write = [](const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  };

  EXPECT_EQ(loadLogin(tok, s.pubB64).get().first, "");  // no file
  write(tok, "  " + s.valid("S1") + "\n");
  EXPECT_EQ(loadLogin(tok, s.pubB64).get(), (std::pair<std::string, std::string>{"S1", ""}));
  write(nameFile(tok), " Alice\x01 ");
  EXPECT_EQ(loadLogin(tok, s.pubB64).get(), (std::pair<std::string, std::string>{"S1", "Alice"}));
  EXPECT_EQ(loadLogin(tok, "").get().first, "");
  EXPECT_EQ(loadLogin(tok, "AAAA").get().first, "");
  EXPECT_EQ(loadLogin("", s.pubB64).get().first, "");
  write(tok, s.expired("S1"));
  EXPECT_EQ(loadLogin(tok, s.pubB64).get().first, "");
  EXPECT_TRUE(std::filesystem::exists(tok));  // left where it is
  write(tok, "garbage.token");
  EXPECT_EQ(loadLogin(tok, s.pubB64).get().first, "");
}

TEST(Login, TokenCallbackStoresAndShows) {
  Signer s;
  TempDir d;
  std::string tok = d.file("sub/dir/relay.token");
  Panel p(signInMeta(s, tok));

  // A valid token with a marked-up name.
  std::string good = s.valid("S1");
  std::string cb = startSignIn(p);
  ASSERT_NE(cb, "");
  Resp r =
      get(p.port, cb + "&t=" + queryEscape(" " + good + " ") + "&name=" + queryEscape("<i>Al</i> & co\t"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>TARN - Signed in</title>"), std::string::npos);
  EXPECT_NE(r.body.find("Signed in as &lt;i&gt;Al&lt;/i&gt; &amp; co (S1). You can close this tab and return "
                        "to the launcher."),
            std::string::npos)
      << r.body;
  for (std::string colour : {"#141417", "#f2efe9", "#1c1c20", "#2a2a30", "#e08b1f"})
    EXPECT_NE(r.body.find(colour), std::string::npos) << colour;
  EXPECT_EQ(slurp(tok), good);
  EXPECT_EQ(slurp(nameFile(tok)), "<i>Al</i> & co");
  EXPECT_EQ(modeOf(tok), 0600u);
  EXPECT_EQ(modeOf(nameFile(tok)), 0600u);
  EXPECT_EQ(modeOf(d.file("sub/dir")), 0700u);
  EXPECT_EQ(modeOf(d.file("sub")), 0700u);
  r = get(p.port, "/meta");
  EXPECT_NE(r.body.find(R"("persona":"\u003ci\u003eAl\u003c/i\u003e \u0026 co","sid":"S1","signed_in":true)"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("login_enabled":true)"), std::string::npos);

  // Unverifiable tokens change nothing, even while a sign-in is pending.
  cb = startSignIn(p);
  ASSERT_NE(cb, "");
  for (std::string bad : {s.expired("S2"), std::string("garbage"), std::string("%00%ff.%zz"), good + "x",
                          std::string(5000, 'A') + "." + std::string(90, 'B')}) {
    r = get(p.port, cb + "&t=" + bad + "&name=Mallory");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>TARN - Sign-in failed</title>"), std::string::npos);
    EXPECT_NE(r.body.find(
                  "The sign-in token could not be verified. Close this tab and try again from the launcher."),
              std::string::npos);
  }
  EXPECT_EQ(slurp(tok), good);
  EXPECT_EQ(slurp(nameFile(tok)), "<i>Al</i> & co");
  EXPECT_NE(get(p.port, "/meta").body.find(R"("signed_in":true)"), std::string::npos);

  // No name: the sid stands in for it.
  std::string other = s.valid("S3");
  r = signIn(p, other);
  EXPECT_NE(r.body.find("Signed in as S3."), std::string::npos);
  EXPECT_EQ(slurp(nameFile(tok)), "S3");
  EXPECT_NE(get(p.port, "/meta").body.find(R"("persona":"S3","sid":"S3","signed_in":true)"),
            std::string::npos);

  // The token file deleted behind the panel's back: signed out at the next look.
  std::filesystem::remove(tok);
  EXPECT_NE(get(p.port, "/meta").body.find(R"("persona":"","sid":"","signed_in":false)"), std::string::npos);

  // Sign-out with no files present still answers 204.
  r = post(p.port, "/auth/logout");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
}

TEST(Login, StoreFailureAnswers500) {
  Signer s;
  TempDir d;
  std::filesystem::create_directories(d.path);
  std::ofstream(d.file("blocker")) << "x";
  Panel p(signInMeta(s, d.file("blocker/relay.token")));  // its folder is a file
  Resp r = signIn(p, s.valid("S1"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "mkdir " + d.file("blocker") + ": not a directory\n");
  EXPECT_NE(get(p.port, "/meta").body.find(R"("signed_in":false)"), std::string::npos);
}

TEST(Login, DevRowsFollowTheSignIn) {
  Signer s;
  TempDir d;
  Meta m = signInMeta(s, d.file("relay.token"));
  m.signIn.Granted = [](const std::string& sid) -> std::set<std::string> {
    if (sid == "S1") return {"dev1", "role:mapper"};
    return {};
  };
  Panel p(std::move(m));
  auto devPublic = [&] {
    Resp r = get(p.port, "/status");
    auto at = r.body.find(R"({"name":"dev1")");
    return r.body.substr(at, 100).find(R"("public":true)") != std::string::npos;
  };
  EXPECT_FALSE(devPublic());
  EXPECT_EQ(signIn(p, s.valid("S1"), "&name=Dev").status, 200);
  EXPECT_TRUE(devPublic());
  EXPECT_NE(get(p.port, "/meta").body.find(R"("mapper":true,"persona":"Dev","sid":"S1","signed_in":true)"),
            std::string::npos);
  // The event stream carries the same rows.
  EventReader ev(p.port);
  ev.readEvents(1);
  ASSERT_EQ(ev.events.size(), 1u);
  EXPECT_NE(ev.events[0].find(R"({"name":"dev1","label":"Dev","project":"oakhurst","public":true)"),
            std::string::npos);
  ev.close();

  EXPECT_EQ(post(p.port, "/auth/logout").status, 204);
  EXPECT_FALSE(devPublic());
  EXPECT_FALSE(std::filesystem::exists(d.file("relay.token")));
  EXPECT_FALSE(std::filesystem::exists(d.file("relay.token.name")));
  EXPECT_NE(get(p.port, "/meta").body.find(R"("mapper":false,"persona":"","sid":"","signed_in":false)"),
            std::string::npos);
}

TEST(Login, LoginOpensThePortalWithTheCallback) {
  Signer s;
  TempDir d;
  Panel p(signInMeta(s, d.file("relay.token")));
  std::string port = std::to_string(p.port);
  const std::string portal = "https://" + std::string(build::PortalHost) + "/launcher/login?cb=";
  std::string state;
  for (std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    Resp r = fetch(p.port, "POST", "/auth/login",
                   {{"Host", host + ":" + port}, {"Origin", "http://" + host + ":" + port}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    std::string opened = p.rec.urlsNow().back();
    ASSERT_TRUE(opened.starts_with(portal)) << opened;
    std::string cb = queryValue(opened.substr(opened.find('?') + 1), "cb");
    std::string prefix = "http://" + host + ":" + port + "/auth/token?state=";
    ASSERT_TRUE(cb.starts_with(prefix)) << cb;
    EXPECT_EQ(opened, portal + queryEscape(cb));
    // 128 random bits, kept while the sign-in is pending.
    EXPECT_EQ(cb.size() - prefix.size(), 22u) << cb;
    if (state.empty()) state = cb.substr(prefix.size());
    EXPECT_EQ(cb.substr(prefix.size()), state);
  }
  EXPECT_NE(p.rec.urlsNow().back().find("cb=http%3A%2F%2F%5B%3A%3A1%5D%3A"), std::string::npos);
  p.rec.browserError = "exec: no browser";
  Resp r = post(p.port, "/auth/login");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "exec: no browser\n");
}

// The whole sign-in through the development portal: the page asks for the
// sign-in, the "browser" loads the portal, which redirects it back to the
// panel with a freshly signed token.
TEST(Login, RoundTripThroughThePortal) {
  TempDir d;
  const std::string tokenFile = d.file("relay.token");
  Meta m;
  m.signIn.TokenFile = tokenFile;
  m.signIn.TokenPub = Signer().pubB64;
  Panel p(std::move(m));
  portaltest::PortalProcess portal;
  const std::string portalBase = "https://" + std::string(build::PortalHost);
  const std::string port = std::to_string(p.port);

  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(fetch(p.port, "POST", "/auth/login",
                    {{"Host", host + ":" + port}, {"Origin", "http://" + host + ":" + port}})
                  .status,
              200);
    std::string opened = p.rec.urlsNow().back();
    ASSERT_TRUE(opened.starts_with(portalBase + "/launcher/login?cb=")) << opened;

    // The browser loads the portal's page ...
    uint16_t portalPort =
        static_cast<uint16_t>(std::stoi(portal.hostPort().substr(portal.hostPort().rfind(':') + 1)));
    Resp r = get(portalPort, opened.substr(portalBase.size()));
    ASSERT_EQ(r.status, 302) << r.body;
    std::string back = r.header("location");
    std::string callback = "http://" + host + ":" + port + "/auth/token?state=";
    ASSERT_TRUE(back.starts_with(callback)) << back;

    // ... and follows its redirect, a cross-site navigation.
    r = fetch(p.port, "GET", back.substr(back.find("/auth/token")),
              {{"Host", host + ":" + port},
               {"Sec-Fetch-Site", "cross-site"},
               {"Sec-Fetch-Mode", "navigate"},
               {"Sec-Fetch-Dest", "document"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Signed in as Dev Player (76561190000000001)."), std::string::npos) << r.body;
    EXPECT_EQ(modeOf(tokenFile), 0600u);
    EXPECT_EQ(slurp(tokenFile), queryValue(back.substr(back.find('?') + 1), "t"));
    EXPECT_EQ(slurp(nameFile(tokenFile)), "Dev Player");
    EXPECT_NE(get(p.port, "/meta")
                  .body.find(R"("persona":"Dev Player","sid":"76561190000000001","signed_in":true)"),
              std::string::npos);

    EXPECT_EQ(post(p.port, "/auth/logout").status, 204);
    EXPECT_NE(get(p.port, "/meta").body.find(R"("persona":"","sid":"","signed_in":false)"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tokenFile));
  }

  // The portal sends tokens to the launcher only.
  uint16_t portalPort =
      static_cast<uint16_t>(std::stoi(portal.hostPort().substr(portal.hostPort().rfind(':') + 1)));
  for (std::string cb : {"http://evil.example/auth/token", "http://127.0.0.1@evil.example/",
                         "https://127.0.0.1:1/", "http://127.0.0.1.evil.example/", ""}) {
    Resp r = get(portalPort, "/launcher/login?cb=" + queryEscape(cb));
    EXPECT_EQ(r.status, 400) << cb;
    EXPECT_EQ(r.header("location"), "") << cb;
  }
}

// A page of any site can send the browser to the callback with a valid token
// of its own, even while the player's own sign-in is pending, and repeat it.
// Only the callback the panel handed to the portal, carrying the pending
// sign-in's value, is finished, and only once; anything else gets the
// failure page, changes nothing and leaves the pending sign-in open.
TEST(Login, CallbackOnlyForASignInThePanelStarted) {
  Signer s;
  TempDir d;
  const std::string tok = d.file("relay.token");
  Panel p(signInMeta(s, tok));
  // How the browser arrives from another site: a top-level navigation.
  const Headers crossSite = {
      {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  auto callback = [&](const std::string& cb, const std::string& token, const std::string& name) {
    std::string target = cb.empty() ? "/auth/token?" : cb + "&";
    return fetch(p.port, "GET", target + "t=" + queryEscape(token) + "&name=" + queryEscape(name), crossSite);
  };
  auto failed = [](const Resp& r) {
    return r.status == 200 && r.body.find("<title>TARN - Sign-in failed</title>") != std::string::npos;
  };
  auto persona = [&] {
    std::string body = get(p.port, "/meta").body;
    auto at = body.find(R"("persona":")");
    return body.substr(at + 11, body.find('"', at + 11) - at - 11);
  };
  auto stored = [&] { return std::pair<std::string, std::string>{slurp(tok), slurp(nameFile(tok))}; };

  const std::string mine = s.valid("PLAYER");
  std::string cb = startSignIn(p);
  ASSERT_NE(cb, "");
  const std::string state = queryValue(cb.substr(cb.find('?') + 1), "state");
  std::string wrong = state;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';

  // While the player's sign-in is pending: a valid token of the attacker's
  // without the value, with a wrong one, with one of another length, twice
  // each.
  const std::string attacks[] = {
      "",
      "/auth/token?state=",
      "/auth/token?state=" + wrong,
      "/auth/token?state=" + state.substr(1),
      "/auth/token?state=" + state + "x",
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& a : attacks) {
      SCOPED_TRACE(a);
      EXPECT_TRUE(failed(callback(a, s.valid("MALLORY"), "Totally You")));
      EXPECT_FALSE(std::filesystem::exists(tok));
      EXPECT_EQ(persona(), "");
    }
  }
  // The real callback still finishes the sign-in; a replay of it then fails.
  Resp r = callback(cb, mine, "Player");
  ASSERT_NE(r.body.find("Signed in as Player (PLAYER)."), std::string::npos) << r.body;
  const auto players = stored();
  EXPECT_TRUE(failed(callback(cb, mine, "Player")));
  EXPECT_TRUE(failed(callback(cb, s.valid("MALLORY"), "Mallory")));
  EXPECT_EQ(stored(), players);
  EXPECT_EQ(persona(), "Player");

  // A new sign-in gets a new value: the old callback is worthless.
  std::string cb2 = startSignIn(p);
  ASSERT_NE(cb2, cb);
  EXPECT_TRUE(failed(callback(cb, s.valid("MALLORY"), "Mallory")));
  // Starting again while one is pending keeps its value, so a sign-in page
  // opened earlier can still finish; one callback only.
  EXPECT_EQ(startSignIn(p), cb2);
  EXPECT_NE(callback(cb2, s.valid("S4"), "Four").body.find("Signed in as Four (S4)."), std::string::npos);
  EXPECT_TRUE(failed(callback(cb2, s.valid("S5"), "Five")));
  EXPECT_EQ(persona(), "Four");

  // The wait lasts ten minutes from its start.
  cb = startSignIn(p);
  p.time.offsetSeconds += 599;
  EXPECT_NE(callback(cb, s.valid("S6"), "Six").body.find("Signed in as Six (S6)."), std::string::npos);
  cb = startSignIn(p);
  p.time.offsetSeconds += 601;
  const auto sixes = stored();
  EXPECT_TRUE(failed(callback(cb, s.valid("MALLORY"), "Mallory")));
  EXPECT_EQ(stored(), sixes);
  EXPECT_EQ(persona(), "Six");

  // A sign-in whose browser never opened leaves nothing pending.
  p.rec.browserError = "exec: no browser";
  EXPECT_EQ(post(p.port, "/auth/login").status, 500);
  cb = callbackIn(p.rec.urlsNow().back());
  ASSERT_NE(cb, "");
  EXPECT_TRUE(failed(callback(cb, s.valid("MALLORY"), "Mallory")));
  EXPECT_EQ(stored(), sixes);
}

// The token file and its name companion are replaced whole: a link planted
// at either path is replaced, not written through, and a temporary file
// that a crash left beside them is neither read nor in the way.
TEST(Login, TokenFilesAreReplacedNeverWrittenThrough) {
  Signer s;
  TempDir d;
  std::filesystem::create_directories(d.path);
  const std::string tok = d.file("relay.token");
  const std::string victim = d.file("victim"), nameVictim = d.file("name-victim");
  std::ofstream(victim) << "precious";
  std::ofstream(nameVictim) << "precious too";
  std::filesystem::create_symlink(victim, tok);
  std::filesystem::create_symlink(nameVictim, nameFile(tok));
  // What a crash in the middle of an earlier write leaves: another token
  // under a temporary name.
  const std::string leftover = tok + ".tmp-crashed";
  std::ofstream(leftover) << s.valid("LEFTOVER");

  {
    Panel p(signInMeta(s, tok));
    EXPECT_NE(get(p.port, "/meta").body.find(R"("signed_in":false)"), std::string::npos);
    const std::string good = s.valid("S1");
    ASSERT_NE(signIn(p, good, "&name=Al").body.find("Signed in as Al (S1)."), std::string::npos);
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(nameVictim), "precious too");
    for (const std::string& f : {tok, nameFile(tok)}) {
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(f))) << f;
      EXPECT_EQ(modeOf(f), 0600u) << f;
    }
    EXPECT_EQ(slurp(tok), good);
    EXPECT_EQ(slurp(nameFile(tok)), "Al");
  }
  // The next start reads the token file, not the leftover.
  Panel p(signInMeta(s, tok));
  EXPECT_NE(get(p.port, "/meta").body.find(R"("persona":"Al","sid":"S1","signed_in":true)"),
            std::string::npos);
  const std::string again = s.valid("S2");
  ASSERT_NE(signIn(p, again).body.find("Signed in as S2."), std::string::npos);
  EXPECT_EQ(slurp(tok), again);
  // Nothing but the two files and what the test put there.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.path))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"relay.token", "relay.token.name", "relay.token.tmp-crashed",
                                          "victim", "name-victim"}));
}

// Sign-out says which file it could not delete: a token file that stays
// signs the player in again at the next start and for the relay meanwhile.
TEST(Login, SignOutReportsAFileItCannotDelete) {
  Signer s;
  TempDir d;
  const std::string tok = d.file("relay.token");
  Panel p(signInMeta(s, tok));
  // A folder with something in it cannot be deleted as a file, not even by
  // an administrator.
  auto blockDeletion = [](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_directories(path);
    std::ofstream(path + "/keep") << "x";
  };

  ASSERT_EQ(signIn(p, s.valid("S1"), "&name=Al").status, 200);
  blockDeletion(tok);
  Resp r = post(p.port, "/auth/logout");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("remove " + tok + ": ")) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(get(p.port, "/meta").body.find(R"("persona":"Al","sid":"S1","signed_in":true)"),
            std::string::npos);

  // The token gone but its name file stuck: signed out, and said so.
  std::filesystem::remove_all(tok);
  ASSERT_EQ(signIn(p, s.valid("S1"), "&name=Al").status, 200);
  blockDeletion(nameFile(tok));
  r = post(p.port, "/auth/logout");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("remove " + nameFile(tok) + ": ")) << r.body;
  EXPECT_FALSE(std::filesystem::exists(tok));
  EXPECT_NE(get(p.port, "/meta").body.find(R"("persona":"","sid":"","signed_in":false)"), std::string::npos);
}

// --- no framing by other sites -------------------------------------------------------

std::string sha256Base64(std::string_view data) {
  std::array<uint8_t, SHA256_DIGEST_SIZE> d{};
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  sha256_digest(&ctx, d.size(), d.data());
  return proto::EncodeStdBase64(std::span<const uint8_t>(d));
}

// The value of a header in a raw answer ("" when absent).
std::string rawHeader(const std::string& raw, const std::string& name) {
  auto at = raw.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return raw.substr(at, raw.find("\r\n", at) - at);
}

TEST(Guard, NoAnswerMayBeFramed) {
  Signer s;
  TempDir d;
  Panel p(signInMeta(s, d.file("relay.token")));
  const std::string policy = "default-src 'self'; frame-ancestors 'none'";
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
  } cases[] = {
      {"GET", "/", {}, 200},
      {"GET", "/static/app.js", {}, 200},
      {"GET", "/static/style.css", {}, 200},
      {"GET", "/assets/banner.png", {}, 200},
      {"GET", "/assets/tarn-logo.png", {}, 200},
      {"GET", "/status", {}, 200},
      {"GET", "/meta", {}, 200},
      {"GET", "/links", {}, 200},
      {"POST", "/auth/login", ownPage(p.port), 200},
      {"POST", "/auth/logout", ownPage(p.port), 204},
      {"GET", "/nope", {}, 404},
      {"POST", "/connect?addr=x", ownPage(p.port), 400},
      {"POST", "/connect?addr=x", {}, 403},
      {"POST", "/play?server=nope", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/status", {{"Host", "evil.example"}}, 400},
      {"HEAD", "/", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Resp r = fetch(p.port, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("content-security-policy"), policy);
  }
  // The event stream and the server's own refusals carry them too.
  std::string host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
  for (std::string raw : {rawExchange(p.port, "GET /events HTTP/1.1\r\n" + host + "\r\n", 1500ms),
                          rawExchange(p.port, "\x01\x02 nonsense\r\n\r\n"),
                          rawExchange(p.port, "GET /status HTTP/1.1\r\n" + host +
                                                  "X-Big: " + std::string(20000, 'a') + "\r\n\r\n")}) {
    SCOPED_TRACE(raw.substr(0, 40));
    EXPECT_EQ(rawHeader(raw, "X-Frame-Options"), "DENY");
    EXPECT_EQ(rawHeader(raw, "Content-Security-Policy"), policy);
  }

  // The sign-in result page keeps its inline style, allowed by digest only.
  std::string cb = startSignIn(p);
  ASSERT_NE(cb, "");
  for (std::string token : {std::string("forged"), s.valid("S1")}) {
    Resp r = get(p.port, cb + "&t=" + token);
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    auto open = r.body.find("<style>"), close = r.body.find("</style>");
    ASSERT_NE(open, std::string::npos);
    std::string style = r.body.substr(open + 7, close - open - 7);
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'self'; style-src 'sha256-" + sha256Base64(style) + "'; frame-ancestors 'none'");
  }
}

// --- connections: time limits and a cap ----------------------------------------------

// A raw client connection to the panel.
class RawConn {
 public:
  explicit RawConn(uint16_t port, int rcvbuf = 0) : sock_(io_) {
    sock_.open(tcp::v4());
    if (rcvbuf > 0) sock_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes), ec);
  }
  // Reads until the server closes the connection or limit passes; true when
  // it closed. What arrived is in got.
  bool closedWithin(std::chrono::milliseconds limit = 20s) {
    bool closed = false;
    std::function<void()> more = [&] {
      sock_.async_read_some(asio::buffer(chunk_), [&](boost::system::error_code ec, std::size_t n) {
        got.append(chunk_.data(), n);
        if (ec) {
          closed = ec != asio::error::operation_aborted;
          return;
        }
        more();
      });
    };
    more();
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {
      sock_.cancel();
      io_.restart();
      io_.run();
    }
    return closed;
  }
  uint16_t localPort() const { return sock_.local_endpoint().port(); }

  std::string got;

 private:
  asio::io_context io_;
  tcp::socket sock_;
  std::array<char, 4096> chunk_{};
};

// The state of the server's end of a loopback TCP connection, from the
// kernel's table: "01" while established, "" once it is gone.
std::string serverEndState(uint16_t serverPort, uint16_t clientPort) {
  std::ifstream in("/proc/net/tcp");
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string sl, l, r, st;
    f >> sl >> l >> r >> st;
    if (l == local && r == remote) return st;
  }
  return "";
}

TEST(Limits, SlowAndIdleClientsAreLetGo) {
  Panel p({}, std::string(feedDoc), Limits{.requestTime = 1s, .idleTime = 2s, .writeTime = 1s});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"half a header block", "GET /status HTTP/1.1\r\n" + host},
      {"half a body", "POST /play HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\nserver=pro"},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(p.port);
    conn.send(c.bytes);
    EXPECT_TRUE(conn.closedWithin());
    EXPECT_EQ(conn.got, "");  // no answer to a request that never came whole
  }

  // Kept alive after an answer, then closed when no next request comes.
  RawConn kept(p.port);
  kept.send("GET /meta HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(kept.closedWithin());
  EXPECT_TRUE(kept.got.starts_with("HTTP/1.1 200 OK\r\n")) << kept.got;

  // A request dribbled in a byte at a time, each byte well within the idle
  // limit, is cut off long before it is complete: the limit is the whole
  // request's.
  const std::string request =
      "GET /status HTTP/1.1\r\n" + host + "X-Padding: " + std::string(250, 'p') + "\r\n\r\n";
  RawConn slow(p.port);
  bool cut = false;
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    slow.send(request.substr(i, 1));
    cut = slow.closedWithin(100ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(slow.got, "");

  // A client that asks for answers but never reads them is let go too.
  RawConn deaf(p.port, 4096);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "GET /assets/banner.png HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_TRUE(testing_support::eventually([&] { return serverEndState(p.port, deaf.localPort()) == "01"; }));
  deaf.send(many);
  EXPECT_TRUE(testing_support::eventually([&] { return serverEndState(p.port, deaf.localPort()) != "01"; }));

  // And the panel still answers.
  EXPECT_EQ(get(p.port, "/status").status, 200);
}

// At the cap, the connection that has waited longest for a request makes
// room for a newcomer, so slow connections cannot lock the page out.
TEST(Limits, FullServerMakesRoomForThePage) {
  Panel p({}, std::string(feedDoc), Limits{.requestTime = 120s, .idleTime = 120s, .maxConnections = 4});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawConn>(p.port));
    slow.back()->send("GET /status HTTP/1.1\r\n" + host);
  }
  EXPECT_EQ(get(p.port, "/status").status, 200);
  // The oldest made room; the newest is still being served.
  EXPECT_TRUE(slow.front()->closedWithin());
  slow.back()->send("Connection: close\r\n\r\n");
  EXPECT_TRUE(slow.back()->closedWithin());
  EXPECT_TRUE(slow.back()->got.starts_with("HTTP/1.1 200 OK\r\n")) << slow.back()->got;
}

// Event streams count too; when every connection is busy answering, a
// newcomer is told so at once, and served again once one ends.
// Any page can open event streams, many of them: past the cap the oldest
// ends, so 128 of them leave the panel answering everything else.
TEST(Limits, EventStreamsAreCappedOldestFirst) {
  Panel p({});
  constexpr std::size_t opened = 128, cap = Limits{}.maxStreams;
  std::vector<std::unique_ptr<EventReader>> streams;
  for (std::size_t i = 0; i < opened; ++i) {
    streams.push_back(std::make_unique<EventReader>(p.port));
    streams.back()->readEvents(1);
    ASSERT_EQ(streams.back()->events.size(), 1u) << i;
  }
  EXPECT_EQ(get(p.port, "/status").status, 200);
  EXPECT_EQ(post(p.port, "/connect?addr=203.0.113.9:7707").status, 200);
  // The newest streams keep their events coming; every older one has ended.
  for (std::size_t i = 0; i < opened; ++i) {
    SCOPED_TRACE(i);
    bool kept = i >= opened - cap;
    streams[i]->readEvents(kept ? 2 : 1000);
    EXPECT_EQ(streams[i]->ended, !kept);
    if (kept) {
      EXPECT_EQ(streams[i]->events.size(), 2u);
    }
  }
}

TEST(Limits, BusyServerRefusesNewcomers) {
  Panel p({}, std::string(feedDoc), Limits{.maxConnections = 3});
  std::vector<std::unique_ptr<EventReader>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<EventReader>(p.port));
    streams.back()->readEvents(1);
    ASSERT_EQ(streams.back()->events.size(), 1u);
  }
  RawConn refused(p.port);
  EXPECT_TRUE(refused.closedWithin());
  EXPECT_TRUE(refused.got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.got;
  EXPECT_TRUE(refused.got.ends_with("\r\n\r\ntoo many connections\n")) << refused.got;
  EXPECT_EQ(rawHeader(refused.got, "X-Frame-Options"), "DENY");

  streams.front()->close();
  EXPECT_TRUE(testing_support::eventually([&] { return get(p.port, "/status").status == 200; }));
}

}  // namespace
}  // namespace tarn::ui
