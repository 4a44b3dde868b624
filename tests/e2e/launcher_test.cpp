// The launcher as a player meets it: the real tarn-launcher, tarn-front and
// tarn-portal programs, each its own process on loopback. Every launcher gets
// a data folder of its own (HOME and XDG_CONFIG_HOME in a temporary folder),
// free high local ports (-localbase) and an ephemeral control panel.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "e2e/dev_services.h"
#include "e2e/support.h"
#include "proto/base64.h"
#include "proto/document.h"
#include "proto/table.h"
#include "support/build_paths.h"
#include "token/access.h"

namespace tarn::e2e {
namespace {

const std::string version = TARN_VERSION;
const std::string rejectedLine = "launcher: stored sign-in was rejected by the portal - please sign in again";
constexpr int flows = 42;  // local ports a launcher binds with -localbase

// One development front and one development portal for the whole suite.
using Services = DevServices;

Services* services = nullptr;

// A player's machine: home and data folder, and a stand-in for the system's
// "open this address" program that writes down what it was asked to open.
struct Machine {
  TempDir dir;
  fs::path data() const { return dir.path / "cfg" / "tarn-launcher"; }
  fs::path log() const { return data() / "launcher.log"; }
  fs::path tokenFile() const { return data() / "relay.token"; }
  fs::path opened() const { return dir.path / "opened.txt"; }

  Machine() {
    writeFile(dir.path / "bin" / "xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened().string() + "'\n", true);
    fs::create_directories(dir.path / "nobin");
  }

  // The run command's environment: every portal address on the development portal.
  EnvChanges env(bool standIn = true) const {
    EnvChanges e = services->env();
    e.merge(EnvChanges{
        {"HOME", (dir.path / "home").string()},
        // Browser mode is what these cases test: no display, no native window.
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"XDG_CONFIG_HOME", (dir.path / "cfg").string()},
        {"PATH",
         standIn ? (dir.path / "bin").string() + ":" + std::getenv("PATH") : (dir.path / "nobin").string()},
    });
    return e;
  }

  std::unique_ptr<Child> start(std::vector<std::string> args, int base, bool standIn = true,
                               const EnvChanges& extra = {}) const {
    std::vector<std::string> argv = {
        tarn::build::launcherExe(), "-portable", "-ui", "127.0.0.1:0", "-localbase", std::to_string(base)};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string before = readFile(log());
    EnvChanges e = env(standIn);
    for (const auto& [k, v] : extra) e[k] = v;
    auto child = std::make_unique<Child>(argv, e, false);
    // Until the earlier start's log has moved aside, launcher.log is not this one's.
    if (!before.empty())
      waitFor([&] { return readFile(log().string() + ".old") == before || !child->running(); });
    return child;
  }

  // The control panel's host:port once the launcher says it runs.
  std::string panel() const { return panelAddress(log()); }

  std::vector<std::string> openedLines() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(opened()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class Launcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { services = new Services(); }
  static void TearDownTestSuite() {
    delete services;
    services = nullptr;
  }
  void TearDown() override { http("GET", services->portalAddr, "/_test/reset"); }
};

TEST_F(Launcher, StartsLogsRotatesAndOpensTheBrowser) {
  Machine m;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool standIn;      // the "open" program is on PATH
    bool opens;        // and is asked to open the panel
    bool openFailure;  // the failure to open is logged
  } cases[] = {
      {"headless", {"-no-browser"}, true, false, false},
      {"browser mode", {}, true, true, false},
      {"no program to open with", {}, false, false, true},
  };
  std::vector<std::string> logs;
  const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = m.start(c.args, freeBase(flows), c.standIn);
    // The previous start's log moves aside before this one writes.
    if (!logs.empty()) {
      ASSERT_TRUE(waitFor([&] { return readFile(m.log().string() + ".old") == logs.back(); }));
    }
    std::string panel = m.panel();
    ASSERT_FALSE(panel.empty()) << readFile(m.log());
    Reply st = http("GET", panel, "/status");
    EXPECT_EQ(st.status, 200);
    EXPECT_TRUE(contains(st.body, R"("servers":[)")) << st.body;
    // Without a display the window's libraries are never loaded.
    const std::string maps = readFile("/proc/" + std::to_string(l->pid()) + "/maps");
    ASSERT_FALSE(maps.empty());
    EXPECT_FALSE(contains(maps, "libgtk-3") || contains(maps, "libwebkit2gtk")) << "window libraries loaded";
    if (c.opens) {
      ASSERT_TRUE(waitFor([&] { return !m.openedLines().empty(); }));
      EXPECT_EQ(m.openedLines(), std::vector<std::string>{"http://" + panel});
    }
    if (c.openFailure) {
      ASSERT_TRUE(waitFor([&] { return contains(readFile(m.log()), "launcher: open http://" + panel); }));
      EXPECT_TRUE(contains(readFile(m.log()), "launcher: open http://" + panel +
                                                  " in your browser (auto-open failed: start \"xdg-open\": "))
          << readFile(m.log());
    }
    l->signal(SIGTERM);
    EXPECT_EQ(l->wait(), 0);

    std::string log = readFile(m.log());
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_search(line, stamped)) << line;
    EXPECT_TRUE(contains(log, " TARN Launcher: using signed discovery for front selection\n")) << log;
    EXPECT_TRUE(contains(log, " TARN Launcher v" + version + "\n")) << log;
    EXPECT_TRUE(contains(log, " " + std::string(runningLine) + panel + "\n")) << log;
    logs.push_back(log);
  }
  // -no-browser opened nothing: the only address opened is browser mode's.
  EXPECT_EQ(m.openedLines().size(), 1u);
  // Exactly one earlier generation survives.
  EXPECT_EQ(readFile(m.log().string() + ".old"), logs[1]);
  EXPECT_EQ(readFile(m.log()), logs[2]);
}

TEST_F(Launcher, FatalStartUpLines) {
  Machine first;
  const int base = freeBase(flows);
  auto running = first.start({"-no-browser"}, base);
  const std::string panel = first.panel();
  ASSERT_FALSE(panel.empty());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool sameBase;
    std::string want;
  } cases[] = {
      {"ports of a running launcher", {}, true, "launcher: cannot bind local ports: "},
      {"control-panel address in use", {"-ui", panel}, false, "launcher: UI listen " + panel + ": "},
      {"bad discovery key",
       {"-discovery-pub", "QUJD"},
       false,
       "launcher: discovery: discovery: bad public key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::vector<std::string> args = {"-no-browser"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto l = m.start(args, c.sameBase ? base : freeBase(flows));
    EXPECT_EQ(l->wait(), 1);
    std::string log = readFile(m.log());
    auto at = log.find(c.want);
    ASSERT_NE(at, std::string::npos) << log;
    if (c.sameBase) {
      auto nl = log.find('\n', at);
      EXPECT_EQ(log.substr(nl + 1), "(is KF1 or another launcher already running?)\n") << log;
    }
    EXPECT_FALSE(contains(log, std::string(runningLine))) << log;
  }
  // The first launcher never noticed.
  EXPECT_EQ(http("GET", panel, "/status").status, 200);
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait(), 0);
}

// The record lines of the front, parsed.
std::vector<nlohmann::json> recordEvents(const fs::path& record = services->record()) {
  std::vector<nlohmann::json> out;
  std::istringstream in(readFile(record));
  for (std::string l; std::getline(in, l);) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Index of the first event of that kind carrying tok in field, after from.
std::optional<size_t> findEvent(const std::vector<nlohmann::json>& ev, const std::string& kind,
                                const std::string& field, const std::string& tok, size_t from = 0) {
  for (size_t i = from; i < ev.size(); ++i)
    if (ev[i].value("event", "") == kind && ev[i].value(field, "") == tok) return i;
  return std::nullopt;
}

TEST_F(Launcher, SignInPlayRelayAndStopOnSignals) {
  Machine m;
  const int base = freeBase(flows);
  std::string token;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto l = m.start({"-no-browser"}, base);
    const std::string panel = m.panel();
    ASSERT_FALSE(panel.empty()) << readFile(m.log());

    if (token.empty()) {
      // Sign in as the page does: the panel opens the portal's sign-in page
      // with its callback; the portal sends the browser back with a token.
      ASSERT_EQ(http("POST", panel, "/auth/login").status, 200);
      ASSERT_TRUE(waitFor([&] { return !m.openedLines().empty(); }));
      std::string login = m.openedLines().back();
      EXPECT_TRUE(login.starts_with("https://")) << login;
      EXPECT_TRUE(contains(login, "/launcher/login?cb=")) << login;
      // The callback carries the sign-in's own value; the portal appends its
      // "&t=" and "&name=" to it.
      EXPECT_TRUE(queryValue(login, "cb").starts_with("http://" + panel + "/auth/token?state=")) << login;
      Reply portal = http("GET", services->portalAddr, "/launcher/login" + login.substr(login.find('?')));
      ASSERT_EQ(portal.status, 302) << portal.body;
      std::string back = portal.headers["location"];
      ASSERT_TRUE(back.starts_with(queryValue(login, "cb") + "&t=")) << back;
      Reply done = http("GET", panel, back.substr(("http://" + panel).size()));
      EXPECT_EQ(done.status, 200);
      EXPECT_TRUE(contains(done.body, "Signed in as Dev Player")) << done.body;
      token = queryValue(back, "t");
      EXPECT_EQ(readFile(m.tokenFile()), token);
      EXPECT_TRUE(contains(http("GET", panel, "/meta").body, R"("signed_in":true)"));
      // The access document, fetched in the background once the player has
      // signed in, grants the development player some DEV servers.
      std::map<std::string, bool> shown;
      EXPECT_TRUE(waitFor([&] {
        auto rows = nlohmann::json::parse(http("GET", panel, "/status").body, nullptr, false);
        shown.clear();
        for (const auto& r : rows["servers"]) shown[r.value("name", "")] = r.value("public", false);
        return shown["dev"];
      }));
      EXPECT_TRUE(shown["dev"]);
      EXPECT_TRUE(shown["rustdev"]);
      EXPECT_FALSE(shown["7d2ddev"]);
    }

    size_t seen = recordEvents().size();
    Reply play = http("POST", panel, "/play?server=prod1");
    EXPECT_EQ(play.status, 200) << play.body;
    EXPECT_EQ(play.body, "launching prod1");
    // The front saw the knock with the token, then the token as the credential.
    std::optional<size_t> knock, auth;
    waitFor([&] {
      auto ev = recordEvents();
      knock = findEvent(ev, "knock", "token", token, seen);
      auth = findEvent(ev, "auth", "credential", token, seen);
      return knock && auth;
    });
    ASSERT_TRUE(knock && auth) << readFile(services->record());
    EXPECT_LT(*knock, *auth);
    EXPECT_TRUE(recordEvents()[*knock].value("valid", false));

    // A game datagram to the game port comes back from the server (the front echoes).
    EXPECT_EQ(udpExchange(base, "e2e game datagram"), "e2e game datagram");
    // The leg is up, and the launcher keeps the transport's receive-buffer
    // warning out of the player's log.
    EXPECT_TRUE(contains(readFile(m.log()), "tunnel: connected\n"));
    EXPECT_FALSE(contains(readFile(m.log()), "receive buffer")) << readFile(m.log());

    // A signal ends the launcher, an open event stream notwithstanding.
    EventStream events(panel);
    ASSERT_TRUE(events.firstEvent());
    l->signal(sig);
    EXPECT_EQ(l->wait(), 0);
    EXPECT_TRUE(events.ended());
  }
}

// A valid relay token for the development player, from the portal.
std::string devToken() {
  Reply r = http("GET", services->portalAddr, "/launcher/login?cb=http%3A%2F%2F127.0.0.1%3A9%2Fauth%2Ftoken");
  return queryValue(r.headers["location"], "t");
}

std::vector<uint8_t> devKey(const std::string& name) {
  std::string text = readFile(fs::path(tarn::build::sourceDir()) / "tools" / "dev-keys" / (name + ".pub"));
  auto key = proto::DecodeStdBase64(token::TrimSpace(text));
  return key ? *key : std::vector<uint8_t>{};
}

// An HTTP server that takes connections and never answers: a fetch from it
// is in flight until the fetcher gives up or is stopped.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
  }
  ~SilentServer() {
    for (int c : taken_) close(c);
    close(fd_);
  }
  std::string url(const std::string& path) const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + path;
  }
  // Waits for the next fetch and holds it open.
  bool takeFetch() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(patience.count())) <= 0) return false;
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    taken_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<int> taken_;
};

// Binds as the next launcher would: a TCP port in TIME_WAIT from closed
// connections counts as free, one still listening does not.
bool canBind(int port, int type) {
  const int fd = socket(AF_INET, type, 0);
  const int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Shutdown with everything in flight: a leg carrying a game's traffic, an
// open event stream and a status fetch its server never answers. The
// launcher ends normally, sooner than the fetch's own 6-second limit (it is
// stopped, not waited out), and leaves its ports free for the next one.
TEST_F(Launcher, StopWithEverythingInFlightEndsAndFreesThePorts) {
  Machine m;
  const int base = freeBase(flows);
  SilentServer feeds;
  auto l = m.start({"-no-browser", "-token", devToken()}, base, true,
                   EnvChanges{{"TARN_STATUS_URL", feeds.url("/launcher/status.json")},
                              {"TARN_LINKS_URL", feeds.url("/launcher/links.json")}});
  const std::string panel = m.panel();
  ASSERT_FALSE(panel.empty()) << readFile(m.log());
  EXPECT_EQ(http("POST", panel, "/play?server=prod1").status, 200);
  EXPECT_EQ(udpExchange(base, "in flight"), "in flight");
  EventStream events(panel);
  ASSERT_TRUE(events.firstEvent());

  ASSERT_TRUE(feeds.takeFetch());
  const auto stopped = std::chrono::steady_clock::now();
  l->signal(SIGTERM);
  EXPECT_EQ(l->wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s) << "shutdown waited for something in flight";
  EXPECT_TRUE(events.ended());
  const int panelPort = std::stoi(panel.substr(panel.rfind(':') + 1));
  EXPECT_TRUE(canBind(panelPort, SOCK_STREAM));
  EXPECT_TRUE(canBind(base, SOCK_DGRAM));
}

TEST_F(Launcher, DevelopmentPortalSignsItsDocuments) {
  const std::string tok = devToken();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"no credential", {}, 401},
      {"not a token", {{"Authorization", "Bearer nonsense"}}, 401},
      {"not bearer", {{"Authorization", "Basic " + tok}}, 401},
      {"signed in", {{"Authorization", "Bearer " + tok}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = http("GET", services->portalAddr, "/launcher/discovery.json", c.headers);
    ASSERT_EQ(r.status, c.want) << r.body;
    if (r.status != 200) continue;
    auto doc = proto::ReadDiscovery(r.body);
    ASSERT_TRUE(doc) << r.body;
    EXPECT_TRUE(doc->Verify(devKey("discovery")));
    ASSERT_TRUE(doc->Fronts && doc->Fronts->size() == 1u);
    EXPECT_EQ((*doc->Fronts)[0].Host + ":" + std::to_string((*doc->Fronts)[0].Port), services->frontAddr);
    EXPECT_EQ((*doc->Fronts)[0].SPKIPin, services->frontPin);
  }
  Reply r = http("GET", services->portalAddr, "/launcher/access.json");
  ASSERT_EQ(r.status, 200);
  auto access = proto::ReadAccess(r.body);
  ASSERT_TRUE(access) << r.body;
  EXPECT_TRUE(access->VerifySig(devKey("token")));
}

int discoveryHits() {
  return std::atoi(
      http("GET", services->portalAddr, "/_test/hits?path=/launcher/discovery.json").body.c_str());
}

TEST_F(Launcher, StoredTokenRejectedByThePortal) {
  const std::string tok = devToken();
  ASSERT_FALSE(tok.empty());
  ASSERT_EQ(http("GET", services->portalAddr, "/_test/set?path=/launcher/discovery.json&code=401").status,
            200);
  struct Case {
    const char* name;
    bool fromOption;  // the same token given with -token
    bool forgotten;
  } cases[] = {
      {"stored sign-in", false, true},
      {"token from -token", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    writeFile(m.tokenFile(), tok + "\n");
    writeFile(m.tokenFile().string() + ".name", "Dev Player");
    std::vector<std::string> args = {"-no-browser"};
    if (c.fromOption) args.insert(args.end(), {"-token", tok});
    auto l = m.start(args, freeBase(flows));
    const std::string panel = m.panel();
    ASSERT_FALSE(panel.empty());
    int before = discoveryHits();
    // The meta document asks discovery for the minimum version: a fetch in
    // the background, answered 401, whose hook then runs.
    EXPECT_EQ(http("GET", panel, "/meta").status, 200);
    EXPECT_TRUE(waitFor([&] { return discoveryHits() > before; }));
    // Forgetting is three steps (the token, its name, the log line): wait
    // for the last of them, not the first.
    if (c.forgotten) {
      EXPECT_TRUE(waitFor([&] {
        return !fs::exists(m.tokenFile()) && !fs::exists(m.tokenFile().string() + ".name") &&
               contains(readFile(m.log()), rejectedLine);
      }));
    }
    EXPECT_EQ(!fs::exists(m.tokenFile()), c.forgotten);
    EXPECT_EQ(!fs::exists(m.tokenFile().string() + ".name"), c.forgotten);
    EXPECT_EQ(contains(readFile(m.log()), rejectedLine), c.forgotten) << readFile(m.log());
    l->signal(SIGTERM);
    EXPECT_EQ(l->wait(), 0);
  }
}

// A portal that stops answering holds up neither the panel nor a Join. The
// front here closes every leg 3 s after its handshake, and each time the
// tunnel moves on to the next front and asks for a fresh document, which
// the portal never sends: the panel's answers (the DEV access document and
// the release manifest included) and the next leg come from what is held,
// at once (a reader that waited would wait out the fetch limit, 8 s or
// more).
TEST_F(Launcher, ASilentPortalStallsNeitherThePanelNorJoin) {
  DevServices closing({"--close-after-ms", "3000"});
  Machine m;
  writeFile(m.tokenFile(), devToken() + "\n");
  EnvChanges env = closing.env();
  env["TARN_RELEASE_URL"] = closing.url("/launcher/release.json");
  auto l = m.start({"-no-browser"}, freeBase(flows), true, env);
  const std::string panel = m.panel();
  ASSERT_FALSE(panel.empty()) << readFile(m.log());
  // Healthy at first: Play brings a leg up to the front the document names.
  Reply play = http("POST", panel, "/play?server=prod1");
  ASSERT_EQ(play.status, 200) << play.body;

  for (std::string doc : {"discovery", "access", "release"}) {
    ASSERT_EQ(
        http("GET", closing.portalAddr, "/_test/set?path=/launcher/" + doc + ".json&delay_ms=600000").status,
        200);
  }
  auto closes = [&] {
    int n = 0;
    for (const auto& e : recordEvents(closing.record())) n += e.value("event", "") == "close";
    return n;
  };
  const int before = closes();
  const int hitsBefore =
      std::atoi(http("GET", closing.portalAddr, "/_test/hits?path=/launcher/discovery.json").body.c_str());
  ASSERT_TRUE(waitFor([&] { return closes() > before; })) << readFile(closing.record());
  // The tunnel has asked the silent portal for a fresh document.
  ASSERT_TRUE(waitFor([&] {
    return std::atoi(
               http("GET", closing.portalAddr, "/_test/hits?path=/launcher/discovery.json").body.c_str()) >
           hitsBefore;
  }));

  using clock = std::chrono::steady_clock;
  auto timed = [](auto&& f) {
    auto t0 = clock::now();
    f();
    return clock::now() - t0;
  };
  for (const char* path : {"/meta", "/status"}) {
    Reply r;
    EXPECT_LT(timed([&] { r = http("GET", panel, path); }), 1s) << path;
    EXPECT_EQ(r.status, 200) << path;
  }
  EventStream events(panel);
  EXPECT_LT(timed([&] { EXPECT_TRUE(events.firstEvent()); }), 1s);
  // Join: the next leg comes from the held document as soon as the front
  // answers (1 s pause after a failure, a knock, a handshake).
  EXPECT_LT(timed([&] { play = http("POST", panel, "/play?server=prod1"); }), 6s);
  EXPECT_EQ(play.status, 200) << play.body;
  l->signal(SIGTERM);
  EXPECT_EQ(l->wait(), 0);
}

// Steam (and so the game) and the browser get the player's environment,
// but not the relay token or the pre-shared key the launcher was given in it.
TEST_F(Launcher, StartedProgramsDoNotSeeTheSecrets) {
  Machine m;
  const std::string tok = devToken();
  ASSERT_FALSE(tok.empty());
  const std::string psk = "e2e-pre-shared-key";
  // Stand-ins for the system's opener and for Steam that write down what
  // they were given.
  for (std::string name : {"xdg-open", "steam"}) {
    fs::path out = m.dir.path / (name + ".env");
    writeFile(m.dir.path / "bin" / name,
              "#!/bin/sh\nenv > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" +
                  out.string() + "'\n",
              true);
  }
  size_t seen = recordEvents().size();
  auto l = m.start({}, freeBase(flows), true, {{"TARN_TOKEN", tok}, {"TARN_PSK", psk}});
  const std::string panel = m.panel();
  ASSERT_FALSE(panel.empty()) << readFile(m.log());
  Reply play = http("POST", panel, "/play?server=prod1");
  EXPECT_EQ(play.status, 200) << play.body;
  // The launcher itself still uses the token it was given.
  EXPECT_TRUE(
      waitFor([&] { return findEvent(recordEvents(), "auth", "credential", tok, seen).has_value(); }));

  for (std::string name : {"xdg-open", "steam"}) {
    SCOPED_TRACE(name);
    fs::path out = m.dir.path / (name + ".env");
    ASSERT_TRUE(waitFor([&] { return fs::exists(out); }));
    std::string env = readFile(out);
    EXPECT_TRUE(contains(env, "XDG_CONFIG_HOME=" + (m.dir.path / "cfg").string() + "\n")) << env;
    EXPECT_FALSE(contains(env, "TARN_TOKEN")) << env;
    EXPECT_FALSE(contains(env, "TARN_PSK")) << env;
    EXPECT_FALSE(contains(env, tok)) << env;
    EXPECT_FALSE(contains(env, psk)) << env;
  }
  l->signal(SIGTERM);
  EXPECT_EQ(l->wait(), 0);
}

// After a Play the diagnostics show the leg to the front in use, its
// figures moving and the history growing, and neither the document nor its
// log tail holds the token, the pre-shared key or the signed-in name.
TEST_F(Launcher, DiagnosticsShowTheLegAndNoSecrets) {
  Machine m;
  const std::string tok = devToken();
  ASSERT_FALSE(tok.empty());
  const std::string psk = "e2e-diag-pre-shared-key";
  const std::string name = "Diag Secret Name";
  writeFile(m.tokenFile().string() + ".name", name);
  const int base = freeBase(flows);
  auto l = m.start({"-no-browser"}, base, true, {{"TARN_TOKEN", tok}, {"TARN_PSK", psk}});
  const std::string panel = m.panel();
  ASSERT_FALSE(panel.empty()) << readFile(m.log());

  auto diag = [&] { return nlohmann::json::parse(http("GET", panel, "/diag").body, nullptr, false); };
  nlohmann::json before = diag();
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["platform"], "linux/amd64");
  EXPECT_EQ(before["version"], TARN_VERSION);

  Reply play = http("POST", panel, "/play?server=prod1");
  EXPECT_EQ(play.status, 200) << play.body;
  EXPECT_EQ(udpExchange(base, "e2e diag datagram"), "e2e diag datagram");

  nlohmann::json d;
  ASSERT_TRUE(waitFor([&] {
    d = diag();
    return d.is_object() && d["history"].size() >= 2 && d["current"].is_object() &&
           d["current"]["datagrams_received"].get<int64_t>() >= 1;
  })) << d.dump();
  EXPECT_EQ(d["leg"]["front"], services->frontAddr);
  EXPECT_GE(d["leg"]["protocol"].get<int>(), 5);
  EXPECT_GE(d["legs_made"].get<int>(), 1);
  EXPECT_TRUE(d["current"]["up"].get<bool>());
  EXPECT_GT(d["current"]["rtt_us"].get<int64_t>(), 0);
  bool gameFlow = false;
  for (const auto& f : d["flows"]) gameFlow |= f["port"] == base && f["sent"].get<int64_t>() >= 1;
  EXPECT_TRUE(gameFlow) << d["flows"].dump();
  const size_t had = d["history"].size();
  ASSERT_TRUE(waitFor([&] {
    d = diag();
    return d["history"].size() > had;
  }));
  EXPECT_FALSE(d["log"].empty());
  EXPECT_TRUE(contains(d["log"].dump(), "tunnel: connected")) << d["log"].dump();

  // An open page gets the latest sample on its event stream.
  EventStream events(panel);
  auto first = events.firstEvent();
  ASSERT_TRUE(first);
  EXPECT_TRUE(contains(*first, R"("diag":{"t":)")) << *first;

  const std::string body = http("GET", panel, "/diag").body;
  for (const std::string& secret : {tok, psk, name}) EXPECT_FALSE(contains(body, secret)) << secret;
  l->signal(SIGTERM);
  EXPECT_EQ(l->wait(), 0);
}

// Descriptors of a process, and the processor time it has used so far.
int descriptorsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

double cpuSecondsOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// A local program opens more half-sent requests than the launcher has
// descriptors left. The launcher says so once, waits instead of retrying
// at full speed, lets the slow ones go after its request time limit and
// answers the page again.
TEST_F(Launcher, SlowConnectionsBeyondTheDescriptorLimit) {
  Machine m;
  auto l = m.start({"-no-browser"}, freeBase(flows));
  const std::string panel = m.panel();
  ASSERT_FALSE(panel.empty()) << readFile(m.log());
  ASSERT_EQ(http("GET", panel, "/status").status, 200);

  // A few descriptors to spare: far fewer than the connections the panel
  // would otherwise take at once.
  const pid_t pid = l->pid();
  const int spare = 20;
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(descriptorsOf(pid) + spare);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

  const int port = std::stoi(panel.substr(panel.rfind(':') + 1));
  std::vector<int> slow;
  for (int i = 0; i < spare * 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string half = "GET /status HTTP/1.1\r\nHost: " + panel + "\r\n";
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    slow.push_back(fd);
  }
  const std::string trouble = "ui: accept: ";
  ASSERT_TRUE(waitFor([&] { return contains(readFile(m.log()), trouble); })) << readFile(m.log());

  const double cpu0 = cpuSecondsOf(pid);
  const auto t0 = std::chrono::steady_clock::now();
  // Bounded by the slow requests' time limit and a few rounds of them, not
  // by the machine's pace.
  EXPECT_TRUE(waitFor([&] { return http("GET", panel, "/status").status == 200; }, 120s));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSecondsOf(pid) - cpu0;
  // A loop retrying a failing accept at once would use the whole wait.
  EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " s over " << wall << " s";
  EXPECT_EQ(occurrences(readFile(m.log()), trouble), 1u) << readFile(m.log());

  for (int fd : slow) ::close(fd);
  l->signal(SIGTERM);
  EXPECT_EQ(l->wait(), 0);
}

// What one game TCP connection does with a ping: echoes it through the
// relay, is closed by the launcher, or neither within the patience.
enum class PingAnswer { echoed, closed, none };
PingAnswer ping(int fd) {
  const std::string text = "ping";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return PingAnswer::closed;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return PingAnswer::closed;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == text ? PingAnswer::echoed : PingAnswer::none;
}

// A local program opens more connections to a game's TCP port than the
// launcher has descriptors. Those beyond the cap are closed at once (said
// once in the log), those within are relayed, and the leg, the panel and,
// once the flood ends, new relays go on working.
TEST_F(Launcher, GameTCPConnectionsAreCapped) {
  Machine m;
  const std::string tok = devToken();
  ASSERT_FALSE(tok.empty());
  const int base = freeBase(flows);
  auto l = m.start({"-no-browser"}, base, true, {{"TARN_TOKEN", tok}});
  const std::string panel = m.panel();
  ASSERT_FALSE(panel.empty()) << readFile(m.log());
  const pid_t pid = l->pid();
  rlimit started{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &started), 0);
  EXPECT_EQ(started.rlim_cur, started.rlim_max);  // raised at start

  int tcpFlow = -1;
  for (int f = 0; f < proto::NumFlows() && tcpFlow < 0; ++f)
    if (proto::TCPFlow(static_cast<uint8_t>(f))) tcpFlow = f;
  ASSERT_GE(tcpFlow, 0);
  const std::string game = "127.0.0.1:" + std::to_string(base + tcpFlow);
  ASSERT_EQ(http("POST", panel, "/play?server=prod1").status, 200);
  ASSERT_EQ(udpExchange(base, "before"), "before");

  // Relays take at most a quarter of the descriptor limit.
  const int limit = 256, relayed = limit / 4, attempts = limit + 44;
  ASSERT_LT(descriptorsOf(pid), limit / 2);
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(limit);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

  std::vector<int> conns;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{conns};
  for (int i = 0; i < attempts; ++i) {
    conns.push_back(connectTo(game));
    ASSERT_GE(conns.back(), 0) << i;
  }
  std::map<PingAnswer, int> answers;
  for (int fd : conns) ++answers[ping(fd)];
  EXPECT_EQ(answers[PingAnswer::echoed], relayed);
  EXPECT_EQ(answers[PingAnswer::closed], attempts - relayed);
  EXPECT_EQ(answers[PingAnswer::none], 0);

  EXPECT_EQ(http("GET", panel, "/status").status, 200);
  EXPECT_EQ(udpExchange(base, "during"), "during");
  EXPECT_EQ(occurrences(readFile(m.log()), "tunnel: too many game TCP connections on port "), 1u)
      << readFile(m.log());

  for (int fd : conns) ::close(fd);
  conns.clear();
  EXPECT_TRUE(waitFor([&] { return tcpExchange(base + tcpFlow, "after") == "after"; }));

  l->signal(SIGTERM);
  EXPECT_EQ(l->wait(), 0);
}

}  // namespace
}  // namespace tarn::e2e
