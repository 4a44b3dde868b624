// The launcher's life after its options are read: every long-lived part
// built in a fixed order and wired together, the control panel shown, and
// everything taken down again when the player quits or a signal arrives.
//
//   app::Launcher launcher(opts);  // builds and starts every part
//   launcher.run();                // the panel until Quit or a signal
//   // destruction: the parts go in reverse order, their threads joined
#pragma once
#include <memory>
#include <string>
#include <thread>

#include "app/env.h"
#include "app/options.h"
#include "app/stopctx.h"
#include "app/tokensource.h"
#include "app/views.h"
#include "window/controls.h"

namespace tarn {
namespace discovery {
class Source;
}
namespace links {
class Feed;
}
namespace status {
class Poller;
}
namespace token {
class AccessChecker;
}
namespace tunnel {
class Tunnel;
}
namespace ui {
class HTTPServer;
class Server;
}  // namespace ui
namespace update {
class Checker;
}
}  // namespace tarn

namespace tarn::app {

// Silences the QUIC transport's warning about a UDP receive buffer smaller
// than it asked for, for this process: on a desktop the player can do
// nothing about it, and the log is the player's.
void silenceReceiveBufferWarning();

// Owns every long-lived part of the launcher, in the order they are built;
// each part's task is a thread owned next to it. A fatal start-up line ends
// the process at once (status 1).
class Launcher {
 public:
  explicit Launcher(const Options& opts);
  // Shutdown: requests in progress get 2 seconds, the stop context ends
  // every loop, the local ports are released, and the parts go in reverse
  // order, each thread joined.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Shows the control panel in the native window or the browser and waits
  // until Quit or a signal.
  void run();

 private:
  const Options opts_;
  const Settings settings_;
  const std::string tokText_;
  const TokenSource tokens_;
  ServerPlan plan_;
  std::shared_ptr<discovery::Source> disc_;  // shared with the tunnel's front choice
  StopContext ctx_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::jthread tunnelTask_;
  std::unique_ptr<status::Poller> poller_;
  std::jthread pollerTask_;
  std::unique_ptr<links::Feed> feed_;
  std::jthread feedTask_;
  std::unique_ptr<token::AccessChecker> checker_;
  window::Controls win_;
  std::unique_ptr<update::Checker> updates_;
  std::unique_ptr<ui::Server> panel_;
  std::unique_ptr<ui::HTTPServer> srv_;
  std::jthread serveTask_;
  std::string address_;  // the control panel's address, "http://host:port"
};

}  // namespace tarn::app
