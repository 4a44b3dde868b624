// Talking to another launcher through its control panel: the only channel
// between two launcher processes.
#include "base/common.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "app/install.h"
#include "app/install_text.h"
#include "base/log.h"
#include "build_settings.h"
#include "httpc/httpc.h"
#include "platform/desktop.h"
#include "proto/json_read.h"
#include "ui/caller.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Fixed, whatever -ui says: a launcher started from a shortcut has no options.
constexpr std::string_view panelMeta = "http://127.0.0.1:7779/meta";
constexpr std::string_view panelClose = "http://127.0.0.1:7779/win/close";
constexpr uint16_t panelPort = 7779;
constexpr auto requestLimit = 700ms;
constexpr std::size_t metaLimit = 4096;
constexpr auto pollEvery = 200ms;
constexpr auto closeWait = 5s;

// The "version" member of a /meta answer; "" when there is none or the
// answer does not read as a JSON object.
std::string metaVersion(std::string_view body) {
  std::string version;
  proto::JsonReader r(body);
  Status st = r.Begin();
  if (st) {
    st = r.Object("meta", [&](std::string key) -> Status {
      if (proto::MatchKey(key, {"version"}) == 0) {
        if (r.TakeNull()) return {};
        auto v = r.Text("version");
        if (!v) return r.Skip();  // another type: left empty, like a missing member
        version = *v;
        return {};
      }
      return r.Skip();
    });
  }
  if (st) st = r.End();
  return st ? version : "";
}

httpc::Request panelRequest(std::string_view url) {
  httpc::Request req;
  req.url = std::string(url);
  req.timeout = requestLimit;
  req.maxBody = metaLimit;
  return req;
}

// Whether something accepts a TCP connection on the panel's port within the
// poll interval.
bool panelAccepts() {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  bool connected = false;
  sock.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), panelPort),
                     [&](const boost::system::error_code& ec) { connected = !ec; });
  io.run_for(pollEvery);
  return connected;
}

}  // namespace

RunningPanel runningPanelVersion() {
  auto resp = httpc::get(panelRequest(panelMeta));
  if (!resp) return {};
  std::string v = metaVersion(resp->body);
  return {v.empty() ? "unknown" : v, true};
}

bool requestPanelClose() {
  // A POST marked as the launcher's own: the panel acts on nothing else.
  // An older launcher that refuses it stays open, and the player is told to
  // close it by hand.
  httpc::Request req = panelRequest(panelClose);
  req.post = true;
  req.headers.emplace_back(std::string(ui::CallerHeader), "launcher");
  return httpc::get(req).has_value();
}

bool waitPanelGone(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pollEvery);
    if (!panelAccepts()) return true;
  }
  return false;
}

bool confirmAndStopRunning(const std::string& running) {
  if (messageBox(closeAndInstallQuestion(running, build::Version), platform::kBoxQuestion) !=
      platform::kAnswerYes) {
    logf("launcher: install declined (v{} still running)", running);
    return false;
  }
  (void)requestPanelClose();
  if (waitPanelGone(closeWait)) return true;
  logf("launcher: running instance did not close (browser mode?) - manual close needed");
  messageBox(manualCloseNotice(platform::nativeRules), platform::kBoxNotice);
  return false;
}

}  // namespace tarn::app
