#include "status/status.h"

#include "proto/json_write.h"

namespace tarn::status {

void AppendJSON(std::string& out, const ServerStatus& s) {
  proto::JsonWriter w;
  w.BeginObject()
      .Key("name").String(s.Name)
      .Key("label").String(s.Label)
      .Key("project").String(s.Project)
      .Key("public").Bool(s.Public)
      .Key("up").Bool(s.Up)
      .Key("hostname").String(s.Hostname)
      .Key("map").String(s.Map)
      .Key("players").Int(s.Players)
      .Key("max_players").Int(s.MaxPlayers)
      .Key("ping_ms").Int(s.PingMs)
      .Key("game_port").Int(s.GamePort)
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
  w.BeginObject()
      .Key("name").String(v.Name)
      .Key("label").String(v.Label)
      .Key("project").String(v.Project)
      .Key("public").Bool(v.Public)
      .Key("local_game").Int(v.LocalGame)
      .Key("local_query").Int(v.LocalQry)
      .EndObject();
  out += w.str();
}

}  // namespace tarn::status
