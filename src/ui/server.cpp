#include "base/common.h"

#include "ui/server.h"

#include "launch/launch.h"
#include "ui/embed.h"
#include "ui/guard.h"
#include "ui/respond.h"

namespace tarn::ui {

Server::Server(std::vector<status::ServerView> views, status::Poller* poller, Meta meta, Starter start,
               Clock clock)
    : views_(std::move(views)),
      poller_(poller),
      meta_(std::move(meta)),
      start_(std::move(start)),
      clock_(std::move(clock)),
      pub_(decodePub(meta_.signIn.TokenPub)),
      login_(loadLogin(meta_.signIn.TokenFile, meta_.signIn.TokenPub)) {
  if (!start_.Game) {
    start_.Game = [](const std::string& appID, const std::vector<std::string>& args) {
      return launch::LaunchGame(appID, args);
    };
  }
  if (!start_.Browser) start_.Browser = [](const std::string& url) { return launch::OpenBrowser(url); };
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::unique_ptr<Server> New(std::vector<status::ServerView> views, status::Poller* poller, Meta meta,
                            Starter start, Clock clock) {
  return std::make_unique<Server>(std::move(views), poller, std::move(meta), std::move(start),
                                  std::move(clock));
}

HandlerFunc Server::Handler() {
  return [this](Request& req) { return route(req); };
}

asio::awaitable<Response> Server::route(Request& req) {
  if (!loopbackHost(req.header("Host"), req.localPort)) co_return textError(400, "host not allowed");
  if (actionRoute(req.path)) {
    if (req.method != "POST") co_return textError(405, postOnly);
    if (fromOtherSite(req)) co_return textError(403, "cross-site request refused");
    if (!fromPanel(req)) co_return textError(403, "request refused: not sent by the launcher's page");
  }

  const std::string& p = req.path;
  if (p == "/") co_return co_await index(req);
  if (p.starts_with("/static/") || p.starts_with("/assets/")) co_return files(req);
  if (p == "/meta") {
    std::string doc = co_await offload(*req.pools.reads, [this] { return MetaJSON(); });
    co_return jsonOK(std::move(doc));
  }
  if (p == "/links") {
    std::string doc = co_await offload(*req.pools.reads, [this] { return LinksJSON(); });
    co_return jsonOK(std::move(doc));
  }
  if (p == "/status") {
    std::string doc = co_await offload(*req.pools.reads, [this] { return StatusJSON(); });
    co_return jsonOK(std::move(doc));
  }
  if (p == "/events") {
    // A stream costs the launcher a task and a slot; another site's page
    // could not read it anyway.
    if (fromOtherSite(req)) co_return textError(403, "cross-site request refused");
    co_return co_await events(req);
  }
  if (p == "/diag") {
    if (!meta_.diagnostics.Diag) co_return textError(404, notFound);
    std::string doc = co_await offload(*req.pools.reads, [this] { return meta_.diagnostics.Diag(); });
    co_return jsonOK(std::move(doc));
  }
  if (p == "/play") co_return co_await play(req);
  if (p == "/connect") co_return co_await connect(req);
  if (p == "/auth/login") co_return co_await authLogin(req);
  if (p == "/auth/token") {
    // The portal's redirect arrives from its own site; only a plain
    // navigation in a tab may deliver a token.
    if (fromOtherSite(req) && !(topLevelNavigation(req) && !req.hasHeader("Origin")))
      co_return textError(403, "cross-site request refused");
    co_return co_await authToken(req);
  }
  if (p == "/auth/logout") co_return authLogout(req);
  if (p == "/win/minimize" || p == "/win/close" || p == "/win/drag") co_return windowCommand(p);
  if (p == "/open/download") co_return co_await openDownload(req);
  if (p.starts_with("/open/")) co_return co_await openSite(req, std::string_view(p).substr(6));
  if (p == "/update/run") co_return co_await updateRun(req);
  co_return textError(404, notFound);
}

asio::awaitable<Response> Server::index(Request&) {
  const EmbeddedFile* f = FindFile("templates/index.html");
  if (!f) co_return textError(500, "ui asset missing");
  Response r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = std::string(f->data);
  co_return r;
}

Response Server::files(const Request& req) const {
  std::string_view name = std::string_view(req.path).substr(1);
  const EmbeddedFile* f = FindFile(name);
  if (!f) return textError(404, notFound);
  Response r;
  r.headers = {{"Content-Type", std::string(ContentType(f->path))}};
  r.body = std::string(f->data);
  return r;
}

}  // namespace tarn::ui
