// The portal's status document and how it merges into one row per view.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "status/status.h"

namespace tarn::status {

// One row of the status document; missing keys read as empty, false or 0.
struct feedServer {
  std::string name;
  std::string label;
  bool up = false;
  std::string map;
  int64_t players = 0;
  int64_t maxPlayers = 0;
};

struct feedDoc {
  std::vector<feedServer> servers;
  int64_t online = -1;  // "launcher_online"; absent, null or negative: -1
};

// Reads the whole body as one status document; errors begin "status feed: ".
Result<feedDoc> readFeed(std::string_view body);

// The rows shown before any fetch: one per view, down, labels from the table.
std::vector<ServerStatus> initialRows(const std::vector<ServerView>& views);

// One row per view in view order. Feed rows are indexed by name (a later row
// of a name replaces an earlier one); names no view has are ignored.
std::vector<ServerStatus> mergeFeed(const std::vector<ServerView>& views,
                                    const std::vector<feedServer>& rows);

}  // namespace tarn::status
