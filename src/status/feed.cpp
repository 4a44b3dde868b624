#include "status/feed.h"

#include <unordered_map>

#include "proto/json_read.h"

namespace tarn::status {
namespace {

using proto::Assign;
using proto::JsonReader;
using proto::MatchKey;

Result<feedServer> readRow(JsonReader& r) {
  feedServer s;
  if (r.TakeNull()) return s;
  auto st = r.Object("servers", [&](std::string key) -> Status {
    switch (MatchKey(key, {"name", "label", "up", "map", "players", "max_players"})) {
      case 0: return Assign(s.name, r.Text("name"));
      case 1: return Assign(s.label, r.Text("label"));
      case 2: return Assign(s.up, r.Bool("up"));
      case 3: return Assign(s.map, r.Text("map"));
      case 4: return Assign(s.players, r.Int("players"));
      case 5: return Assign(s.maxPlayers, r.Int("max_players"));
      default: return r.Skip();
    }
  });
  if (!st) return fail(st.error());
  return s;
}

Status readRows(JsonReader& r, std::vector<feedServer>& out) {
  std::vector<feedServer> rows;  // a later "servers" member replaces the whole list
  if (!r.TakeNull()) {
    auto st = r.Array("servers", [&]() -> Status {
      auto row = readRow(r);
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
      return {};
    });
    if (!st) return st;
  }
  out = std::move(rows);
  return {};
}

Status readCensus(JsonReader& r, int64_t& out) {
  if (r.TakeNull()) {
    out = -1;
    return {};
  }
  auto n = r.Int("launcher_online");
  if (!n) return fail(n.error());
  out = *n < 0 ? -1 : *n;
  return {};
}

Status readDoc(JsonReader& r, feedDoc& doc) {
  if (auto st = r.Begin(); !st) return st;
  if (!r.TakeNull()) {
    auto st = r.Object("document", [&](std::string key) -> Status {
      switch (MatchKey(key, {"servers", "launcher_online"})) {
        case 0: return readRows(r, doc.servers);
        case 1: return readCensus(r, doc.online);
        default: return r.Skip();
      }
    });
    if (!st) return st;
  }
  return r.End();
}

ServerStatus baseRow(const ServerView& v) {
  ServerStatus s;
  s.Name = v.Name;
  s.Label = v.Label;
  s.Project = v.Project;
  s.Public = v.Public;
  s.GamePort = v.LocalGame;
  return s;
}

}  // namespace

Result<feedDoc> readFeed(std::string_view body) {
  JsonReader r(body);
  feedDoc doc;
  if (auto st = readDoc(r, doc); !st) return fail(wrap("status feed", st.error()));
  return doc;
}

std::vector<ServerStatus> initialRows(const std::vector<ServerView>& views) {
  std::vector<ServerStatus> rows;
  rows.reserve(views.size());
  for (const auto& v : views) rows.push_back(baseRow(v));
  return rows;
}

std::vector<ServerStatus> mergeFeed(const std::vector<ServerView>& views,
                                    const std::vector<feedServer>& rows) {
  std::unordered_map<std::string_view, const feedServer*> byName;
  byName.reserve(rows.size());
  for (const auto& f : rows) byName.insert_or_assign(std::string_view(f.name), &f);

  std::vector<ServerStatus> out;
  out.reserve(views.size());
  for (const auto& v : views) {
    ServerStatus s = baseRow(v);
    if (auto it = byName.find(v.Name); it != byName.end()) {
      const feedServer& f = *it->second;
      if (!f.label.empty()) s.Label = f.label;
      if (f.up) {
        s.Up = true;
        s.Map = f.map;
        s.Players = f.players;
        s.MaxPlayers = f.maxPlayers;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarn::status
