// The servers as the launcher mirrors them: one view per row of the built-in
// table, in table order, and the local port of every flow.
#pragma once
#include <cstdint>
#include <vector>

#include "status/status.h"

namespace tarn::app {

struct ServerPlan {
  std::vector<status::ServerView> views;
  std::vector<int> localPorts;  // by flow id
};

// localbase above 0 mirrors every flow onto base + flow id; otherwise the
// servers' own ports are used.
ServerPlan planServers(int64_t localbase);

}  // namespace tarn::app
