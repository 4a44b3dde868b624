// A control panel served the way the launcher serves it, for benchmarks that
// run it in a child process of their own so that its CPU time, memory,
// threads and descriptors can be read from /proc without the clients' share.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "status/status.h"
#include "ui/server.h"

namespace tarn::bench {

// Fourteen public rows, game ports 7707 + 10 i.
std::vector<status::ServerView> panelViews();

// Serves the panel of panelViews with meta on a free 127.0.0.1 port until
// the process is killed; ready gets the port once it listens. The status
// poller asks an address where nothing answers; with poll it does so every
// period, as the launcher's does, otherwise never. Ends the process.
[[noreturn]] void servePanel(ui::Meta meta, bool poll, const std::function<void(uint16_t)>& ready);

}  // namespace tarn::bench
