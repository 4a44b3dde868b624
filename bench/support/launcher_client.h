// The launcher's relay client as a process of its own, as the quic-go peer
// client is one: a benchmark starts its own program with "--launcher-client"
// (ClientProcess), which runs the tunnel with every flow's local socket,
// connected at once, prints its flow 0 port and relays until killed.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tarn::bench {

// The arguments that start this program as the launcher's client of front
// (host:port) with its pin, knocking on knockPort (0: no knock).
std::vector<std::string> launcherClientArgs(const std::string& front, const std::string& pin,
                                            int knockPort = 0);

// Runs the launcher's client and never returns when argv asks for it (the
// exit code when it cannot start); nothing otherwise.
std::optional<int> runLauncherClientIfAsked(int argc, char** argv);

}  // namespace tarn::bench
