#include "status/status.h"

#include "proto/json_write.h"

namespace tarn::status {

namespace {

// The keys a server's row begins with in every document the panel serves.
template <class Row>
proto::JsonWriter& beginRow(proto::JsonWriter& w, const Row& r) {
  return w.BeginObject()
      .Key("name")
      .String(r.Name)
      .Key("label")
      .String(r.Label)
      .Key("project")
      .String(r.Project)
      .Key("public")
      .Bool(r.Public);
}

}  // namespace

void AppendJSON(std::string& out, const ServerStatus& s) {
  proto::JsonWriter w;
  beginRow(w, s)
      .Key("up")
      .Bool(s.Up)
      .Key("hostname")
      .String(s.Hostname)
      .Key("map")
      .String(s.Map)
      .Key("players")
      .Int(s.Players)
      .Key("max_players")
      .Int(s.MaxPlayers)
      .Key("ping_ms")
      .Int(s.PingMs)
      .Key("game_port")
      .Int(s.GamePort)
      .EndObject();
  out += w.str();
}

std::string ToJSON(const ServerStatus& s) {
  std::string out;
  AppendJSON(out, s);
  return out;
}

void AppendJSON(std::string& out, const ServerView& v) {
  proto::JsonWriter w;
  beginRow(w, v).Key("local_game").Int(v.LocalGame).Key("local_query").Int(v.LocalQry).EndObject();
  out += w.str();
}

}  // namespace tarn::status
