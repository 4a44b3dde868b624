/*
 * Lets a program start itself again as a relay client. launcherClientArgs builds the command line,
 * and runLauncherClientIfAsked recognises it in the new process and runs the tunnel there. Stdout
 * carries the port line, so the log and the errors go to stderr.
 */
#include "launcher_client.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "proto/table.h"
#include "tunnel/tunnel.h"

namespace tarn::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSwitch = "--launcher-client";

int launcherClient(const std::string& front, const std::string& pin, int knockPort) {
  setLogOutput(stderr);
  tunnel::Config cfg;
  cfg.Front = front;
  cfg.Pin = pin;
  cfg.KnockPort = knockPort;
  cfg.AutoConnect = true;
  cfg.LocalPorts.assign(size_t(proto::NumFlows()), 0);
  auto made = tunnel::Tunnel::New(cfg);
  if (!made) {
    std::fprintf(stderr, "launcher client: %s\n", made.error().text.c_str());
    return 1;
  }
  auto& t = **made;
  std::jthread run([&](std::stop_token s) { t.Run(s); });
  if (auto w = t.WaitConnected({}, 20s); !w) {
    std::fprintf(stderr, "launcher client: no leg: %s\n", w.error().text.c_str());
    // Returning instead would run the jthread's destructor, which waits for Run to end.
    std::_Exit(1);
  }
  std::printf("port %d\n", t.BoundPort(0));
  // Stdout to a pipe is block buffered and the loop below never returns, so an unflushed port line
  // would stay in the buffer.
  std::fflush(stdout);
  // The bench ends this process with a signal.
  for (;;) pause();
}

}  // namespace

std::vector<std::string> launcherClientArgs(const std::string& front, const std::string& pin, int knockPort) {
  return {"/proc/self/exe", std::string(kSwitch), front, pin, std::to_string(knockPort)};
}

std::optional<int> runLauncherClientIfAsked(int argc, char** argv) {
  if (argc != 5 || argv[1] != kSwitch) return std::nullopt;
  return launcherClient(argv[2], argv[3], std::atoi(argv[4]));
}

}  // namespace tarn::bench
