/*
 * Builds a poller and a panel over the same fourteen rows, listens on a free port, reports it
 * through ready and then serves. The polling thread exists only when poll is set.
 */
#include "panel_host.h"

#include <unistd.h>

#include <string>
#include <thread>

#include "status/poller.h"
#include "ui/httpd.h"

namespace tarn::bench {

std::vector<status::ServerView> panelViews() {
  std::vector<status::ServerView> v;
  for (int i = 0; i < 14; ++i)
    v.push_back({"srv" + std::to_string(i), "Server " + std::to_string(i), "oakhurst", true, 7707 + 10 * i,
                 7708 + 10 * i});
  return v;
}

void servePanel(ui::Meta meta, bool poll, const std::function<void(uint16_t)>& ready) {
  auto poller = status::NewHTTPPoller("http://127.0.0.1:1/status.json", panelViews());
  std::jthread polling;
  if (poll) polling = std::jthread([&](std::stop_token s) { poller->Run(s); });
  auto panel = ui::New(panelViews(), poller.get(), std::move(meta));
  auto srv = ui::Listen("127.0.0.1:0", panel->Handler());
  if (!srv) _exit(1);
  ready((*srv)->Port());
  (*srv)->Serve();
  // Ends the process without running destructors, so nothing waits for the polling thread.
  _exit(0);
}

}  // namespace tarn::bench
