#include "base/common.h"

#include <thread>

#include "build_settings.h"
#include "ui/query.h"
#include "ui/respond.h"
#include "ui/server.h"

namespace tarn::ui {

asio::awaitable<Response> Server::openDownload(Request& req) {
  Status st = co_await offload(*req.pools.actions,
                               [this] { return start_.Browser(std::string(build::DownloadPage)); });
  if (!st) co_return textError(500, st.error().text);
  co_return empty();
}

asio::awaitable<Response> Server::openSite(Request& req, std::string_view name) {
  if (req.method != "POST") co_return textError(405, postOnly);
  std::string url;
  if (name == "link") {
    auto found = links::Lookup(linkRows(), queryValue(req.query, "key"), queryValue(req.query, "proj"));
    if (!found) co_return textError(404, notFound);
    url = std::move(*found);
  } else if (name == "discord") {
    url = build::CommunitySite;
  } else if (name == "downloads") {
    url = build::DownloadPage;
  } else {
    co_return textError(404, notFound);
  }
  Status st = co_await offload(*req.pools.actions, [this, &url] { return start_.Browser(url); });
  if (!st) co_return textError(500, st.error().text);
  co_return empty();
}

Response Server::windowCommand(std::string_view cmd) {
  window::Controls* win = meta_.shell.Win;
  if (!win || !win->Active()) return textError(404, notFound);
  if (cmd == "/win/minimize") {
    win->Minimize();
  } else if (cmd == "/win/close") {
    win->Close();
  } else {
    win->Drag();
  }
  return empty();
}

asio::awaitable<Response> Server::updateRun(Request& req) {
  if (req.method != "POST") co_return textError(405, postOnly);
  if (!meta_.release.Update || !meta_.shell.Quit)
    co_return textError(501, "this build cannot self-update - use the manual download");
  Status st = co_await offload(*req.pools.actions, [this, &req] { return meta_.release.Update(req.ctx); });
  if (!st) co_return textError(502, "update failed: " + st.error().text);
  // Quit a moment later, so this answer reaches the page first.
  asio::post(*req.pools.actions, [quit = meta_.shell.Quit] {
    std::this_thread::sleep_for(QuitDelay);
    quit();
  });
  co_return textOK("updating");
}

}  // namespace tarn::ui
