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

#include "app/logsetup.h"
#include "app/package.h"
#include "app/redact.h"
#include "platform/descriptors.h"
#include "platform/process.h"
#include "base/hostport.h"
#include "base/log.h"
#include "build_settings.h"
#include "discovery/discovery.h"
#include "httpc/proxy.h"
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

Launcher::Launcher(const Options& opts)
    : opts_(opts),
      settings_(readSettings()),
      tokText_(tokenText(opts_)),
      tokens_(newTokenSource(tokText_, opts_.tokenFile)),
      plan_(planServers(opts_.localbase)) {
  // Read now and never again: the web view's helper processes, which its
  // library starts from this environment, have no use for the secrets.
  platform::forgetSecretVariables();
  // Before any socket is open: the game's connections, the legs and the
  // panel all draw on the one limit.
  platform::raiseDescriptorLimit();

  tunnel::Config cfg;
  cfg.Front = opts_.front;
  cfg.PSK = settings_.psk;
  cfg.TokenSource = tokens_;
  // Saturated rather than wrapped: an absurd value must not become a real port.
  cfg.KnockPort = static_cast<int>(std::clamp<int64_t>(opts_.knockPort, INT_MIN, INT_MAX));
  if (opts_.localbase > 0) cfg.LocalPorts = plan_.localPorts;
  cfg.DescriptorLimit = platform::descriptorLimit;

  if (!opts_.discoveryPub.empty()) {
    auto src = discovery::Source::NewAuthed(settings_.discoveryAuthURL, opts_.discoveryPub, tokens_);
    if (!src) fatalf("launcher: discovery: {}", src.error().text);
    disc_ = std::move(*src);
    disc_->OnUnauthorized(newRejectionHook(tokText_, opts_.tokenFile));
    cfg.Fronts = disc_;
    logf("TARN Launcher: using signed discovery for front selection");
  }

  auto tun = tunnel::Tunnel::New(std::move(cfg));
  if (!tun) {
    fatalf("launcher: cannot bind local ports: {}\n(is KF1 or another launcher already running?)",
           tun.error().text);
  }
  tunnel_ = std::move(*tun);
  // The fetches follow the user's proxy; the legs are QUIC over UDP, which
  // an HTTP proxy does not carry, so they still go straight to the front.
  if (const std::string proxy = httpc::configuredProxyNote(); !proxy.empty())
    logf("launcher: fetches go through {}; the relay connects to its fronts directly", proxy);
  tunnelTask_ = std::jthread([this] { tunnel_->Run(ctx_.token()); });

  poller_ = status::NewHTTPPoller(settings_.statusURL, plan_.views);
  pollerTask_ = std::jthread([this] { poller_->Run(ctx_.token()); });

  feed_ = links::New(settings_.linksURL);
  feedTask_ = std::jthread([this] { feed_->Run(ctx_.token()); });

  if (!opts_.accessURL.empty()) {
    auto pub = proto::DecodeStdBase64(build::TokenPub);
    if (pub && pub->size() == 32) {
      checker_ = token::NewAccessChecker(opts_.accessURL, *pub, accessTTL);
      checker_->Authorize(newRequestHook(tokens_));
    }
  }

  // Self-update only with a release address and a usable discovery key,
  // which also signs the release manifest.
  if (!settings_.releaseURL.empty() && !opts_.discoveryPub.empty()) {
    auto pub = proto::DecodeStdBase64(opts_.discoveryPub);
    if (pub && pub->size() == 32)
      updates_ = update::NewChecker(settings_.releaseURL, *pub, releaseNewestFile());
  }

  // Every part the callbacks reach outlives the panel, and the panel
  // outlives the HTTP server whose request threads call it.
  tunnel::Tunnel* t = tunnel_.get();
  ui::Meta meta;
  meta.release.Version = std::string(build::Version);
  if (disc_) meta.release.MinClient = [d = disc_.get()] { return d->MinClient(); };
  meta.shell.Win = &win_;
  meta.tunnel.Connected = [t] { return t->Connected(); };
  meta.tunnel.Players = [t] { return t->Players(); };
  meta.tunnel.Ping = [t] { return static_cast<int64_t>(t->PingMs()); };
  meta.tunnel.Connect = [t] { t->Connect(); };
  meta.tunnel.WaitConnected = [t](std::stop_token stop, std::chrono::milliseconds limit) {
    return t->WaitConnected(stop, limit);
  };
  meta.signIn.TokenFile = opts_.tokenFile;
  meta.signIn.TokenPub = std::string(build::TokenPub);
  if (checker_) {
    meta.signIn.Granted = [checker = checker_.get()](const std::string& sid) {
      std::set<std::string> keys;
      for (const auto& [key, granted] : checker->Granted(sid))
        if (granted) keys.insert(key);
      return keys;
    };
  }
  meta.Links = [feed = feed_.get()] { return feed->Links(); };
  if (updates_) {
    const std::string version(build::Version);
    update::Checker* updates = updates_.get();
    meta.release.UpdateAvail = [updates, version] { return updates->Available(version); };
    meta.release.UpdateNotes = [updates] { return updates->Latest().first.Notes; };
    if (packageManaged()) {
      // The package manager owns this copy: a new version is still
      // announced, but it comes through the package manager.
      meta.release.UpdateHint = [] { return std::string(kPackageUpdateHint); };
    } else {
      meta.release.Update = [updates, version](std::stop_token stop) {
        return updates->Apply(stop, version);
      };
      meta.release.UpdateProgress = [updates]() -> std::optional<ui::Progress> {
        auto p = updates->Downloading();
        if (!p) return std::nullopt;
        return ui::Progress{p->received, p->total};
      };
    }
  }
  meta.shell.Quit = [this] {
    if (win_.Active()) {
      win_.Close();
    } else {
      ctx_.stop();
    }
  };
  meta.diagnostics.Diag = [t, tokText = tokText_, tokenFile = opts_.tokenFile, psk = settings_.psk] {
    const auto secrets = knownSecrets(tokText, tokenFile, psk);
    std::vector<std::string> lines = logTail();
    for (auto& l : lines) l = redact(l, secrets);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return tunnel::DiagJSON(t->Diag(), build::Version, update::platformKey, now, lines);
  };
  meta.diagnostics.DiagSample = [t] {
    std::string out;
    if (auto s = t->LatestSample()) tunnel::AppendSampleJSON(out, *s);
    return out;
  };
  panel_ = ui::New(plan_.views, poller_.get(), std::move(meta));

  auto listened = ui::Listen(opts_.ui, panel_->Handler());
  if (!listened) fatalf("launcher: UI listen {}: {}", opts_.ui, listened.error().text);
  srv_ = std::move(*listened);
  serveTask_ = std::jthread([this] { srv_->Serve(); });

  address_ = panelAddress(opts_.ui, srv_->Port());
  logf("TARN Launcher v{}", build::Version);
  logf("TARN Launcher running - control panel: {}", address_);
}

void Launcher::run() {
  // The native window takes the place of the browser when neither mode
  // option is given and a window can be shown; it runs on this (the main)
  // thread and returns once the window has closed or the stop context ended.
  bool windowShown = false;
  if (!opts_.noBrowser && !opts_.browser && window::Available()) {
    if (auto st = window::Run(ctx_.token(), &win_, nativeWindowOptions(address_)); st) {
      windowShown = true;
      ctx_.stop();
    } else {
      logf("launcher: native window unavailable ({}) - falling back to browser", st.error().text);
    }
  }
  if (!windowShown && !opts_.noBrowser) {
    if (auto st = launch::OpenBrowser(address_); !st) {
      logf("launcher: open {} in your browser (auto-open failed: {})", address_, st.error().text);
    }
  }
  ctx_.wait();
}

// The members then go in reverse order: the serving thread (Serve has
// returned), the HTTP server with its request threads (each request's
// context has ended, so a download in flight stops within about a second),
// the panel, and the feeds' and the tunnel's threads, each of which ends
// within about a second of the stop. Two things cannot be stopped: a name
// lookup the system's resolver never answers runs on a thread of its own
// that the dial or the knock stops waiting for (quic/resolve.cpp), and is
// left behind to end with the process; and a discovery fetch the tunnel's
// worker makes for its choice of front has no stop of its own (the front
// source's interface has none), so the tunnel's end waits for it, at most
// the fetch's 8-second limit.
Launcher::~Launcher() {
  srv_->Shutdown(shutdownLimit);
  ctx_.stop();
  tunnel_->Close();
}

}  // namespace tarn::app
