// The control panel as the browser tests see it: the real tarn_ui server on an
// ephemeral loopback port, its status rows coming from a real status poller
// that fetches a feed document served on loopback, and every Meta callback
// answering from state the test sets. The test drives it with one JSON
// command per line on stdin and reads one JSON answer per line on stdout:
//
//   {"cmd":"feed","doc":{"servers":[...],"launcher_online":3}}  serve it, poll once
//   {"cmd":"set","ping":42,"granted":["dev"],"wait_error":"..."}  change callbacks
//   {"cmd":"set","update_progress":{"received":1,"total":2}}  (null: none running)
//   {"cmd":"set","diag":{...}}    "/diag" answers it; its "current" rides on
//                                 each event as "diag" (null: an empty run)
//                                         (fields: see applySet)
//   {"cmd":"token","sid":"7656","ttl":3600}                  a signed relay token
//   {"cmd":"calls"}                                          what the panel did
//   {"cmd":"restart"}                                        close, listen again
//   {"cmd":"quit"}
//
// Usage: panel_host [--views FILE] [--no-login] [--state-dir DIR]
// FILE holds a JSON array of views ({"name","label","project","public",
// "local_game"}); without it the built-in server table is used.
#include "base/common.h"

#include <nettle/eddsa.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/base64.h"
#include "proto/table.h"
#include "status/poller.h"
#include "ui/httpd.h"
#include "ui/server.h"
#include "window/controls.h"

namespace {

using json = nlohmann::json;
using namespace tarn;

// A run in which no leg was ever made.
json emptyDiag() {
  // Each key is present even when it holds nothing, and "current" is null, so DiagSample in
  // makeMeta answers an empty string for this document.
  return json{{"version", "1.2.17"},
              {"platform", "linux/amd64"},
              {"now", 0},
              {"leg", nullptr},
              {"legs_made", 0},
              {"reconnects", json::array()},
              {"current", nullptr},
              {"flows", json::array()},
              {"history", json::array()},
              {"log", json::array()}};
}

// Everything the callbacks answer from and everything they record.
struct World {
  // Guards all the fields below: the command loop writes them on the main thread while the servers
  // run on threads of their own. It is not recursive, so code that holds it must not call anything
  // that locks it again, such as WindowRecorder::record.
  std::mutex mu;
  std::string feed = R"({"servers":[]})";
  // Unset counts as connected, so the panel sees a live tunnel until a "set" command says
  // otherwise.
  std::optional<bool> connected;
  int64_t players = 0;
  int64_t ping = 0;
  std::set<std::string> granted;
  std::string minClient, updateAvail, updateNotes, updateHint;
  // An empty text lets the matching callback succeed; any other text becomes its error, see
  // failIf.
  std::string updateError, waitError, launchError, browserError;
  // Unset means links::Default(). An empty list is a different state, in which the panel has no
  // links at all.
  std::optional<std::vector<links::Link>> links;
  std::optional<ui::Progress> progress;  // a self-update download in progress
  json diag = emptyDiag();               // what "/diag" answers

  // What the panel did, as reported by "calls". Nothing clears these records or the counters, so a
  // test that wants one action's effect compares the answers before and after it. They start as
  // arrays so that an untouched one is answered as [] and not null.
  json games = json::array();
  json browser = json::array();
  json win = json::array();
  int connects = 0, updates = 0, quits = 0;
};

// Stands in for the real window and notes the name of each request in World::win. The World
// pointer is borrowed, so the World has to outlive every recorder.
struct WindowRecorder : window::controlImpl {
  World* w;
  explicit WindowRecorder(World* w) : w(w) {}
  void record(const char* what) {
    std::lock_guard lock(w->mu);
    w->win.push_back(what);
  }
  void Close() override { record("close"); }
  void Drag() override { record("drag"); }
  void Minimize() override { record("minimize"); }
};

// A fixed seed: tokens only have to verify against the key this host
// hands the panel.
struct Signer {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  Signer() {
    // The bytes run 11, 18, 25 and so on up to 31 * 7 + 11 = 228, so none of them wraps.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 11);
    ed25519_sha512_public_key(pub.data(), seed.data());
  }
  // Builds "payload.signature", both parts in unpadded base64url. Times are in whole seconds, and
  // a negative ttl gives a token that has already expired: -10 puts "exp" ten seconds before
  // "iat".
  std::string token(const std::string& sid, int64_t ttl) const {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    json claims = {{"sid", sid}, {"iat", now}, {"exp", now + ttl}};
    std::string payload = proto::EncodeRawURLBase64(claims.dump());
    std::array<uint8_t, 64> sig{};
    // The signature covers the encoded payload text, not the JSON inside it, so a token verifies
    // only over exactly the characters before the dot.
    ed25519_sha512_sign(pub.data(), seed.data(), payload.size(),
                        reinterpret_cast<const uint8_t*>(payload.data()), sig.data());
    return payload + "." + proto::EncodeRawURLBase64(std::span<const uint8_t>(sig));
  }
};

std::vector<status::ServerView> builtinViews() {
  std::vector<status::ServerView> views;
  for (const auto& s : proto::Table) {
    views.push_back({s.Name, s.Label, std::string(proto::ProjectKey(s.Name)), s.Public,
                     static_cast<int>(s.Game), static_cast<int>(s.Query)});
  }
  return views;
}

// Gives nullopt when the file cannot be opened, is not valid JSON or holds something other than an
// array. An empty array is accepted and yields a panel with no servers, not the built-in table.
std::optional<std::vector<status::ServerView>> readViews(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // With exceptions turned off, a syntax error gives a discarded value, which the array check
  // below turns away.
  json doc = json::parse(in, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<status::ServerView> views;
  for (const auto& v : doc) {
    int game = v.value("local_game", 0);
    // The last field is derived from local_game: 27015 gives 27016, and a view without the key
    // gets 0 and 1.
    views.push_back({v.value("name", ""), v.value("label", ""), v.value("project", ""),
                     v.value("public", false), game, game + 1});
  }
  return views;
}

std::vector<links::Link> readLinks(const json& rows) {
  std::vector<links::Link> out;
  for (const auto& r : rows) {
    out.push_back({r.value("key", ""), r.value("label", ""), r.value("desc", ""), r.value("url", ""),
                   r.value("proj", ""), r.value("role", "")});
  }
  return out;
}

Status failIf(const std::string& text) {
  if (text.empty()) return {};
  return fail(text);
}

// The callbacks keep a reference to the World, which must therefore outlive the panel. Each takes
// the lock for itself and returns a copy, so a value never changes under the panel while it is
// being used.
ui::Meta makeMeta(World& w, window::Controls* win, const std::string& tokenFile, const std::string& pub) {
  ui::Meta m;
  m.release.Version = "1.2.17";
  m.shell.Win = win;
  m.signIn.TokenFile = tokenFile;
  m.signIn.TokenPub = pub;
  m.release.MinClient = [&w] {
    std::lock_guard l(w.mu);
    return w.minClient;
  };
  m.tunnel.Connected = [&w] {
    std::lock_guard l(w.mu);
    return w.connected.value_or(true);
  };
  m.tunnel.Players = [&w] {
    std::lock_guard l(w.mu);
    return w.players;
  };
  m.tunnel.Ping = [&w] {
    std::lock_guard l(w.mu);
    return w.ping;
  };
  m.tunnel.Connect = [&w] {
    std::lock_guard l(w.mu);
    ++w.connects;
  };
  // Answers at once from wait_error; the stop token and the time limit play no part, so a test
  // gets a failed wait without sitting through it.
  m.tunnel.WaitConnected = [&w](std::stop_token, std::chrono::milliseconds) {
    std::lock_guard l(w.mu);
    return failIf(w.waitError);
  };
  // The token passed in is ignored: whoever asks gets the same set.
  m.signIn.Granted = [&w](const std::string&) {
    std::lock_guard l(w.mu);
    return w.granted;
  };
  m.Links = [&w] {
    std::lock_guard l(w.mu);
    return w.links.value_or(links::Default());
  };
  m.release.UpdateAvail = [&w] {
    std::lock_guard l(w.mu);
    return w.updateAvail;
  };
  m.release.UpdateNotes = [&w] {
    std::lock_guard l(w.mu);
    return w.updateNotes;
  };
  m.release.UpdateHint = [&w] {
    std::lock_guard l(w.mu);
    return w.updateHint;
  };
  m.release.Update = [&w](std::stop_token) {
    std::lock_guard l(w.mu);
    // Counted before the outcome is chosen, so an update told to fail still shows up in "calls".
    ++w.updates;
    return failIf(w.updateError);
  };
  m.release.UpdateProgress = [&w] {
    std::lock_guard l(w.mu);
    return w.progress;
  };
  m.shell.Quit = [&w] {
    std::lock_guard l(w.mu);
    ++w.quits;
  };
  m.diagnostics.Diag = [&w] {
    std::lock_guard l(w.mu);
    return w.diag.dump();
  };
  m.diagnostics.DiagSample = [&w] {
    std::lock_guard l(w.mu);
    // One arm is a stored value and the other a temporary, so the result is a copy that the
    // reference keeps alive. A "current" that is missing, null or not an object ends as an empty
    // string.
    const json& cur = w.diag.contains("current") ? w.diag["current"] : json();
    return cur.is_object() ? cur.dump() : std::string();
  };
  return m;
}

// Nothing is really started: each request is recorded first and then answered with the error set
// for it, so failed launches are listed as well.
ui::Starter makeStarter(World& w) {
  ui::Starter s;
  s.Game = [&w](const std::string& app, const std::vector<std::string>& args) {
    std::lock_guard l(w.mu);
    w.games.push_back({{"app", app}, {"args", args}});
    return failIf(w.launchError);
  };
  s.Browser = [&w](const std::string& url) {
    std::lock_guard l(w.mu);
    w.browser.push_back(url);
    return failIf(w.browserError);
  };
  return s;
}

// One HTTP server serving on its own thread until stopped.
struct Serving {
  std::unique_ptr<ui::HTTPServer> srv;
  std::thread thread;
  // The thread captures this, so a Serving must stay where it is while it runs. The server is
  // stored first because the thread uses it straight away.
  void start(std::unique_ptr<ui::HTTPServer> s) {
    srv = std::move(s);
    thread = std::thread([this] { srv->Serve(); });
  }
  // Does nothing when no server is held, so it can be called twice. The order matters: join waits
  // for Serve to return, so Shutdown comes first, and the server is freed only once its thread is
  // done with it.
  void stop() {
    if (!srv) return;
    srv->Shutdown(std::chrono::milliseconds(500));
    thread.join();
    srv.reset();
  }
};

// The feed document as the portal would serve it. A plain function: a
// coroutine keeps its parameters, not a lambda's captures.
boost::asio::awaitable<ui::Response> feedAnswer(World* w) {
  ui::Response r;
  r.headers.push_back({"Content-Type", "application/json"});
  {
    std::lock_guard l(w->mu);
    r.body = w->feed;
  }
  co_return r;
}

// Changes only the keys present in the command. The lock is held throughout, so callbacks see all
// changes of one command together. A value of the wrong type throws; keys handled before it stay
// applied, and main answers with the error.
void applySet(World& w, window::Controls& win, const json& c) {
  std::lock_guard l(w.mu);
  if (c.contains("connected")) w.connected = c["connected"].get<bool>();
  if (c.contains("players")) w.players = c["players"].get<int64_t>();
  if (c.contains("ping")) w.ping = c["ping"].get<int64_t>();
  if (c.contains("granted")) w.granted = c["granted"].get<std::set<std::string>>();
  if (c.contains("min_client")) w.minClient = c["min_client"].get<std::string>();
  if (c.contains("update_avail")) w.updateAvail = c["update_avail"].get<std::string>();
  if (c.contains("update_notes")) w.updateNotes = c["update_notes"].get<std::string>();
  if (c.contains("update_hint")) w.updateHint = c["update_hint"].get<std::string>();
  if (c.contains("update_error")) w.updateError = c["update_error"].get<std::string>();
  if (c.contains("wait_error")) w.waitError = c["wait_error"].get<std::string>();
  if (c.contains("launch_error")) w.launchError = c["launch_error"].get<std::string>();
  if (c.contains("browser_error")) w.browserError = c["browser_error"].get<std::string>();
  if (c.contains("update_progress")) {
    const json& p = c["update_progress"];
    // Null means no download is running. Otherwise missing numbers are filled in: {"received":1}
    // gives received 1 and total -1.
    if (p.is_null())
      w.progress.reset();
    else
      w.progress = ui::Progress{p.value("received", int64_t{0}), p.value("total", int64_t{-1})};
  }
  if (c.contains("diag")) w.diag = c["diag"].is_null() ? emptyDiag() : c["diag"];
  if (c.contains("links")) {
    // Null goes back to the default links, while [] sets an empty list.
    if (c["links"].is_null())
      w.links.reset();
    else
      w.links = readLinks(c["links"]);
  }
  if (c.contains("window")) {
    // A fresh recorder writes to the same World, so earlier window calls survive switching the
    // window off and on.
    if (c["window"].get<bool>())
      win.set(std::make_shared<WindowRecorder>(&w));
    else
      win.set(nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string viewsFile, stateDir;
  bool login = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but comes last falls through to the unknown option error and
    // exit code 2.
    if (a == "--views" && i + 1 < argc)
      viewsFile = argv[++i];
    else if (a == "--state-dir" && i + 1 < argc)
      stateDir = argv[++i];
    else if (a == "--no-login")
      login = false;
    else {
      std::cerr << "panel_host: unknown option " << a << "\n";
      return 2;
    }
  }

  std::vector<status::ServerView> views = builtinViews();
  if (!viewsFile.empty()) {
    auto v = readViews(viewsFile);
    if (!v) {
      std::cerr << "panel_host: cannot read views from " << viewsFile << "\n";
      return 2;
    }
    views = std::move(*v);
  }
  if (stateDir.empty()) stateDir = std::filesystem::temp_directory_path() / "tarn-panel-host";
  std::filesystem::create_directories(stateDir);
  std::string tokenFile = (std::filesystem::path(stateDir) / "relay.token").string();
  // A token left by an earlier run in the same directory must not carry over into this one.
  // Removing a file that does not exist is no error.
  std::filesystem::remove(tokenFile);
  std::filesystem::remove(tokenFile + ".name");

  // Declared ahead of the servers, the poller and the panel, which hold pointers or references to
  // these objects, and so destroyed after them.
  World world;
  window::Controls win;
  Signer signer;

  // The portal's status feed, on loopback.
  Serving feed;
  {
    auto srv = ui::Listen("127.0.0.1:0", [w = &world](ui::Request&) { return feedAnswer(w); });
    if (!srv) {
      std::cerr << "panel_host: feed: " << srv.error().text << "\n";
      return 1;
    }
    feed.start(std::move(*srv));
  }
  auto feedURL = "http://127.0.0.1:" + std::to_string(feed.srv->Port()) + "/launcher/status.json";
  // Never Run: the test makes it poll once per "feed" command.
  auto poller = status::NewHTTPPoller(feedURL, views);

  std::string pub = login ? proto::EncodeStdBase64(std::span<const uint8_t>(signer.pub)) : "";
  auto panel =
      ui::New(views, poller.get(), makeMeta(world, &win, login ? tokenFile : "", pub), makeStarter(world));

  Serving http;
  uint16_t port = 0;
  // Port 0 takes any free port; "restart" passes the port kept from last time so the panel comes
  // back at the same address. Failures are explained on stderr, as stdout carries only JSON
  // answers.
  auto listen = [&](uint16_t p) -> bool {
    auto srv = ui::Listen("127.0.0.1:" + std::to_string(p), panel->Handler());
    if (!srv) {
      std::cerr << "panel_host: listen: " << srv.error().text << "\n";
      return false;
    }
    port = (*srv)->Port();
    http.start(std::move(*srv));
    return true;
  };
  if (!listen(0)) return 1;

  // The flush of std::endl is needed: the test waits for each answer, and a buffered line would
  // leave both sides waiting.
  auto answer = [](const json& j) { std::cout << j.dump() << std::endl; };
  answer({{"ready", true}, {"port", port}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json c = json::parse(line, nullptr, false);
    if (!c.is_object() || !c.contains("cmd")) {
      answer({{"ok", false}, {"error", "bad command"}});
      continue;
    }
    auto cmd = c["cmd"].get<std::string>();
    try {
      if (cmd == "feed") {
        {
          std::lock_guard l(world.mu);
          // A string is served exactly as given, which lets a test feed the poller text that is
          // not JSON; any other value is serialized.
          world.feed = c["doc"].is_string() ? c["doc"].get<std::string>() : c["doc"].dump();
        }
        // The lock must be released by now: the poll fetches from the feed server, whose
        // feedAnswer takes the same mutex, and holding it here would block both.
        auto st = poller->Tick();
        answer({{"ok", st.has_value()}, {"error", st ? "" : st.error().text}});
      } else if (cmd == "set") {
        applySet(world, win, c);
        answer({{"ok", true}});
      } else if (cmd == "token") {
        answer({{"ok", true}, {"token", signer.token(c.value("sid", "sid"), c.value("ttl", 3600))}});
      } else if (cmd == "calls") {
        std::lock_guard l(world.mu);
        answer({{"ok", true},
                {"games", world.games},
                {"browser", world.browser},
                {"win", world.win},
                {"connects", world.connects},
                {"updates", world.updates},
                {"quits", world.quits}});
      } else if (cmd == "restart") {
        // Only the listener is replaced; the panel and its state live on. After a "stop" this
        // simply listens again, so the two commands together make an outage of any length.
        http.stop();
        answer({{"ok", listen(port)}});
      } else if (cmd == "stop") {
        http.stop();
        answer({{"ok", true}});
      } else if (cmd == "quit") {
        break;
      } else {
        answer({{"ok", false}, {"error", "unknown command " + cmd}});
      }
    } catch (const json::exception& e) {
      // A wrongly typed field costs just this one command; the loop goes on to the next line.
      answer({{"ok", false}, {"error", e.what()}});
    }
  }
  // Reached on "quit" and also when stdin closes. Both threads have to be joined before their
  // Serving objects are destroyed, since destroying a running std::thread ends the process.
  http.stop();
  feed.stop();
  return 0;
}
