// The records the status poller shares with the control panel: the static
// view of each server and one row of live status per server.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::status {

// The static description of one server, built once at start-up from a row of
// the server table and never changed afterwards.
struct ServerView {
  std::string Name;     // "name": identity used everywhere
  std::string Label;    // "label": display name from the table
  std::string Project;  // "project": "oakhurst", "bramble", "cinder" or "dunmore"
  bool Public = false;  // "public": false for DEV servers
  int LocalGame = 0;    // "local_game": 127.0.0.1 port mirroring the game port
  int LocalQry = 0;     // "local_query": 127.0.0.1 port mirroring the query port

  bool operator==(const ServerView&) const = default;
};

// One row of live status as served to the control panel.
struct ServerStatus {
  std::string Name;
  std::string Label;
  std::string Project;
  bool Public = false;
  bool Up = false;
  std::string Hostname;  // nothing fills it; kept for the document's shape
  std::string Map;       // only when up
  int64_t Players = 0;   // only when up
  int64_t MaxPlayers = 0;
  int64_t PingMs = 0;  // the control panel fills it on its copy
  int GamePort = 0;    // the view's LocalGame

  bool operator==(const ServerStatus&) const = default;
};

// The row's JSON object, keys in the fixed order name, label, project,
// public, up, hostname, map, players, max_players, ping_ms, game_port.
void AppendJSON(std::string& out, const ServerStatus& s);
std::string ToJSON(const ServerStatus& s);

// The view's JSON object: name, label, project, public, local_game, local_query.
void AppendJSON(std::string& out, const ServerView& v);

}  // namespace tarn::status
