// The control panel: the routes behind the launcher's page. It reaches the
// rest of the launcher only through the groups of callbacks in Meta, each of
// which may be absent, and owns nothing but the remembered sign-in.
//
//   auto panel = ui::New(views, poller.get(), meta);
//   auto srv = ui::Listen("127.0.0.1:7779", panel->Handler());
//   (*srv)->Serve();
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "links/links.h"
#include "status/poller.h"
#include "status/status.h"
#include "ui/httpd.h"
#include "ui/login.h"
#include "window/controls.h"

namespace tarn::ui {

// How far a running self-update download is: bytes received and the size
// announced (-1: none).
struct Progress {
  int64_t received = 0;
  int64_t total = -1;
};

// The relay tunnel as the panel sees it: the figures of the status document
// and the dial before a launch.
struct TunnelState {
  std::function<bool()> Connected;   // tunnel Connected
  std::function<int64_t()> Players;  // tunnel Players
  std::function<int64_t()> Ping;     // tunnel PingMs
  std::function<void()> Connect;     // bring the relay up now
  std::function<Status(std::stop_token, std::chrono::milliseconds)> WaitConnected;
};

// Signing in: where the token is kept, the key that checks it, and what a
// signed-in player may reach.
struct SignIn {
  std::string TokenFile;                                                 // the stored sign-in token
  std::string TokenPub;                                                  // standard base64 token key
  std::function<std::set<std::string>(const std::string& sid)> Granted;  // server names and role keys
};

// This launcher's release: its version, the oldest one discovery still
// accepts, and the self-update.
struct Release {
  std::string Version;
  std::function<std::string()> MinClient;    // discovery's minimum client version
  std::function<std::string()> UpdateAvail;  // newer version on offer, "" when none
  std::function<std::string()> UpdateNotes;
  std::function<Status(std::stop_token)> Update;            // download, verify, hand over
  std::function<std::optional<Progress>()> UpdateProgress;  // the download running now, if any
  // Where new versions come from when not from "Update now" (the system's
  // package manager); the page shows it in that button's place. Absent or
  // "": self-update as usual.
  std::function<std::string()> UpdateHint;
};

// The launcher around the panel: its native window and its end.
struct Shell {
  window::Controls* Win = nullptr;  // the native window's controls
  std::function<void()> Quit;       // end the launcher
};

struct Diagnostics {
  // The diagnostics document ("/diag"), secrets already removed; absent:
  // "/diag" answers 404.
  std::function<std::string()> Diag;
  // The latest diagnostics sample as one JSON object, "" when there is none
  // yet; asked once per event while a page holds the event stream.
  std::function<std::string()> DiagSample;
};

// Everything the panel reaches outside itself. A group left empty answers
// as its absent callbacks do.
struct Meta {
  TunnelState tunnel;
  SignIn signIn;
  Release release;
  Shell shell;
  Diagnostics diagnostics;
  std::function<std::vector<links::Link>()> Links;  // the feed's links
};

// How the panel starts other programs. Empty members use launch::LaunchGame
// and launch::OpenBrowser; tests put recorders here.
struct Starter {
  std::function<Status(const std::string& appID, const std::vector<std::string>& args)> Game;
  std::function<Status(const std::string& url)> Browser;
};

// The panel's clock for the sign-in wait; empty uses steady_clock. Tests
// move it on instead of waiting out ten minutes.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Time limits of dialling before a launch.
inline constexpr std::chrono::seconds DialWait{12};
inline constexpr std::chrono::milliseconds DialSettle{300};
inline constexpr std::chrono::milliseconds QuitDelay{700};
inline constexpr std::chrono::seconds EventPeriod{1};

class Server {
 public:
  // poller may be null (every server shown down, census unknown); it must
  // outlive the server, as must meta.shell.Win.
  Server(std::vector<status::ServerView> views, status::Poller* poller, Meta meta, Starter start = {},
         Clock clock = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler with the route table; safe to call from any thread.
  HandlerFunc Handler();

  // The status document ("/status" and each event), computed afresh.
  std::string StatusJSON() const;
  // One event's document: the status document, with "update_progress"
  // ({"received","total"}) added while a self-update downloads and "diag"
  // (the latest diagnostics sample) once there is one.
  std::string EventJSON() const;
  // The meta document ("/meta"), stale sign-in check included.
  std::string MetaJSON();
  // The links document ("/links").
  std::string LinksJSON() const;

 private:
  asio::awaitable<Response> route(Request& req);
  asio::awaitable<Response> index(Request& req);
  Response files(const Request& req) const;
  asio::awaitable<Response> events(Request& req);
  asio::awaitable<Response> play(Request& req);
  asio::awaitable<Response> connect(Request& req);
  asio::awaitable<std::optional<Response>> dial(Request& req);
  asio::awaitable<Response> openDownload(Request& req);
  asio::awaitable<Response> openSite(Request& req, std::string_view name);
  Response windowCommand(std::string_view cmd);
  asio::awaitable<Response> updateRun(Request& req);
  asio::awaitable<Response> authLogin(Request& req);
  asio::awaitable<Response> authToken(Request& req);
  Response authLogout(const Request& req);
  Response signInFailed() const;
  std::vector<links::Link> linkRows() const;
  Status storeToken(const std::string& token, const std::string& display) const;

  std::vector<status::ServerView> views_;
  status::Poller* poller_;
  Meta meta_;
  Starter start_;
  Clock clock_;
  std::optional<std::vector<uint8_t>> pub_;
  loginState login_;
  pendingLogin pending_;
};

std::unique_ptr<Server> New(std::vector<status::ServerView> views, status::Poller* poller, Meta meta,
                            Starter start = {}, Clock clock = {});

}  // namespace tarn::ui
