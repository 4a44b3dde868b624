#include "base/common.h"

#include "app/startup.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "app/env.h"
#include "app/logsetup.h"
#include "app/redact.h"
#include "app/stopctx.h"
#include "app/tokensource.h"
#include "app/views.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "base/hostport.h"
#include "base/log.h"
#include "build_settings.h"
#include "discovery/discovery.h"
#include "launch/launch.h"
#include "links/feed.h"
#include "proto/base64.h"
#include "quic/rcvbuf_warning.h"
#include "status/poller.h"
#include "token/access.h"
#include "tunnel/tunnel.h"
#include "ui/httpd.h"
#include "ui/server.h"
#include "update/update.h"
#include "window/controls.h"
#include "window/window.h"

namespace tarn::app {

namespace {

constexpr std::chrono::seconds accessTTL{120};
constexpr std::chrono::seconds shutdownLimit{2};

// Runs fn on a thread of its own that nobody joins: the process ends
// without waiting for stragglers.
template <class F>
void background(F fn) {
  std::thread(std::move(fn)).detach();
}

// "http://" and the listener's actual address: the host as bound (an IPv6
// host in brackets) with the port the system gave.
std::string panelAddress(const std::string& listen, uint16_t port) {
  auto hp = splitHostPort(listen, BareColons::accept);
  std::string host = hp ? hp->host : listen;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec) host = ip.to_string();
  return "http://" + joinHostPort(host, std::to_string(port));
}

window::Options nativeWindowOptions(const std::string& address) {
  window::Options o;
  o.URL = address;
  o.Title = "TARN Launcher";
  o.Width = 1140;
  o.Height = 560;
  o.MinW = 0;
  o.MinH = 0;
  o.Fixed = true;
  o.IconID = 32512;  // the window's icon group in the program's resources
  o.DataDir = webviewDataDir();
  return o;
}

}  // namespace

void silenceReceiveBufferWarning() {
#ifdef _WIN32
  _putenv_s(quic::kNoReceiveBufferWarning, "true");
#else
  setenv(quic::kNoReceiveBufferWarning, "true", 1);
#endif
}

void run(const Options& opts) {
  const Settings settings = readSettings();

  // Every object below lives until the process ends; none is ever freed,
  // so the detached tasks can never outlive what they use.
  const std::string tokText = tokenText(opts);
  const TokenSource tokens = newTokenSource(tokText, opts.tokenFile);
  // Read now and never again: the web view's helper processes, which its
  // library starts from this environment, have no use for the secrets.
  platform::forgetSecretVariables();

  ServerPlan plan = planServers(opts.localbase);

  tunnel::Config cfg;
  cfg.Front = opts.front;
  cfg.PSK = settings.psk;
  cfg.TokenSource = tokens;
  // Saturated rather than wrapped: an absurd value must not become a real port.
  cfg.KnockPort = static_cast<int>(std::clamp<int64_t>(opts.knockPort, INT_MIN, INT_MAX));
  if (opts.localbase > 0) cfg.LocalPorts = plan.localPorts;

  std::shared_ptr<discovery::Source> disc;
  if (!opts.discoveryPub.empty()) {
    auto src = discovery::Source::NewAuthed(settings.discoveryAuthURL, opts.discoveryPub, tokens);
    if (!src) fatalf("launcher: discovery: {}", src.error().text);
    disc = std::move(*src);
    disc->OnUnauthorized(newRejectionHook(tokText, opts.tokenFile));
    cfg.Fronts = disc;
    logf("TARN Launcher: using signed discovery for front selection");
  }

  auto tun = tunnel::Tunnel::New(std::move(cfg));
  if (!tun) {
    fatalf("launcher: cannot bind local ports: {}\n(is KF1 or another launcher already running?)",
           tun.error().text);
  }
  tunnel::Tunnel* t = tun->release();

  auto* ctx = new StopContext();
  background([t, ctx] { t->Run(ctx->token()); });

  status::Poller* poller = status::NewHTTPPoller(settings.statusURL, plan.views).release();
  background([poller, ctx] { poller->Run(ctx->token()); });

  links::Feed* feed = links::New(settings.linksURL).release();
  background([feed, ctx] { feed->Run(ctx->token()); });

  // The listener is opened before the panel exists; nothing is served
  // until the panel is in place.
  auto* handler = new ui::HandlerFunc();
  auto listened = ui::Listen(opts.ui, [handler](ui::Request& req) { return (*handler)(req); });
  if (!listened) fatalf("launcher: UI listen {}: {}", opts.ui, listened.error().text);
  ui::HTTPServer* srv = listened->release();

  token::AccessChecker* checker = nullptr;
  if (!opts.accessURL.empty()) {
    auto pub = proto::DecodeStdBase64(build::TokenPub);
    if (pub && pub->size() == 32) {
      checker = token::NewAccessChecker(opts.accessURL, *pub, accessTTL).release();
      checker->Authorize(newRequestHook(tokens));
    }
  }

  auto* win = new window::Controls();

  // Self-update only with a release address and a usable discovery key,
  // which also signs the release manifest.
  update::Checker* updates = nullptr;
  if (!settings.releaseURL.empty() && !opts.discoveryPub.empty()) {
    auto pub = proto::DecodeStdBase64(opts.discoveryPub);
    if (pub && pub->size() == 32)
      updates = update::NewChecker(settings.releaseURL, *pub, releaseNewestFile()).release();
  }

  auto quit = [win, ctx] {
    if (win->Active()) {
      win->Close();
    } else {
      ctx->stop();
    }
  };

  ui::Meta meta;
  meta.Version = std::string(build::Version);
  if (disc) meta.MinClient = [disc] { return disc->MinClient(); };
  meta.Win = win;
  meta.Connected = [t] { return t->Connected(); };
  meta.Players = [t] { return t->Players(); };
  meta.Ping = [t] { return static_cast<int64_t>(t->PingMs()); };
  meta.Connect = [t] { t->Connect(); };
  meta.WaitConnected = [t](std::stop_token stop, std::chrono::milliseconds limit) {
    return t->WaitConnected(stop, limit);
  };
  meta.TokenFile = opts.tokenFile;
  meta.TokenPub = std::string(build::TokenPub);
  if (checker) {
    meta.Granted = [checker](const std::string& sid) {
      std::set<std::string> keys;
      for (const auto& [key, granted] : checker->Granted(sid))
        if (granted) keys.insert(key);
      return keys;
    };
  }
  meta.Links = [feed] { return feed->Links(); };
  if (updates) {
    const std::string version(build::Version);
    meta.UpdateAvail = [updates, version] { return updates->Available(version); };
    meta.UpdateNotes = [updates] { return updates->Latest().first.Notes; };
    meta.Update = [updates, version](std::stop_token stop) { return updates->Apply(stop, version); };
    meta.UpdateProgress = [updates]() -> std::optional<ui::Progress> {
      auto p = updates->Downloading();
      if (!p) return std::nullopt;
      return ui::Progress{p->received, p->total};
    };
  }
  meta.Quit = quit;
  meta.Diag = [t, tokText, tokenFile = opts.tokenFile, psk = settings.psk] {
    const auto secrets = knownSecrets(tokText, tokenFile, psk);
    std::vector<std::string> lines = logTail();
    for (auto& l : lines) l = redact(l, secrets);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return tunnel::DiagJSON(t->Diag(), build::Version, update::platformKey, now, lines);
  };
  meta.DiagSample = [t] {
    std::string out;
    if (auto s = t->LatestSample()) tunnel::AppendSampleJSON(out, *s);
    return out;
  };

  ui::Server* panel = ui::New(plan.views, poller, std::move(meta)).release();
  *handler = panel->Handler();
  background([srv] { srv->Serve(); });

  const std::string address = panelAddress(opts.ui, srv->Port());
  logf("TARN Launcher v{}", build::Version);
  logf("TARN Launcher running - control panel: {}", address);

  // The native window takes the place of the browser when neither mode
  // option is given and a window can be shown; it runs on this (the main)
  // thread and returns once the window has closed or the stop context ended.
  bool windowShown = false;
  if (!opts.noBrowser && !opts.browser && window::Available()) {
    if (auto st = window::Run(ctx->token(), win, nativeWindowOptions(address)); st) {
      windowShown = true;
      ctx->stop();
    } else {
      logf("launcher: native window unavailable ({}) - falling back to browser", st.error().text);
    }
  }
  if (!windowShown && !opts.noBrowser) {
    if (auto st = launch::OpenBrowser(address); !st) {
      logf("launcher: open {} in your browser (auto-open failed: {})", address, st.error().text);
    }
  }
  ctx->wait();

  srv->Shutdown(shutdownLimit);
  ctx->stop();
  t->Close();
  platform::exitNow(0);
}

}  // namespace tarn::app
