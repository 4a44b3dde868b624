#include "status/status.h"

#include "proto/json_write.h"

namespace tarn::status {

void AppendJSON(std::string& out, const ServerStatus& s) {
  using proto::AppendJsonInt;
  using proto::AppendJsonString;
  out += "{\"name\":";
  AppendJsonString(out, s.Name);
  out += ",\"label\":";
  AppendJsonString(out, s.Label);
  out += ",\"project\":";
  AppendJsonString(out, s.Project);
  out += s.Public ? ",\"public\":true" : ",\"public\":false";
  out += s.Up ? ",\"up\":true" : ",\"up\":false";
  out += ",\"hostname\":";
  AppendJsonString(out, s.Hostname);
  out += ",\"map\":";
  AppendJsonString(out, s.Map);
  out += ",\"players\":";
  AppendJsonInt(out, s.Players);
  out += ",\"max_players\":";
  AppendJsonInt(out, s.MaxPlayers);
  out += ",\"ping_ms\":";
  AppendJsonInt(out, s.PingMs);
  out += ",\"game_port\":";
  AppendJsonInt(out, s.GamePort);
  out += '}';
}

std::string ToJSON(const ServerStatus& s) {
  std::string out;
  AppendJSON(out, s);
  return out;
}

void AppendJSON(std::string& out, const ServerView& v) {
  using proto::AppendJsonInt;
  using proto::AppendJsonString;
  out += "{\"name\":";
  AppendJsonString(out, v.Name);
  out += ",\"label\":";
  AppendJsonString(out, v.Label);
  out += ",\"project\":";
  AppendJsonString(out, v.Project);
  out += v.Public ? ",\"public\":true" : ",\"public\":false";
  out += ",\"local_game\":";
  AppendJsonInt(out, v.LocalGame);
  out += ",\"local_query\":";
  AppendJsonInt(out, v.LocalQry);
  out += '}';
}

}  // namespace tarn::status
