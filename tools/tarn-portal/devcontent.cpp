// Built-in development content: live-looking status for the public servers
// of the built-in table (maps change every few minutes, player counts drift
// every few seconds) and the launcher's own default links.
#include <array>
#include <cstdint>

#include "links/links.h"
#include "proto/json_write.h"
#include "proto/table.h"
#include "routes.h"

namespace tarn::portal {
namespace {

struct ProjectLook {
  std::string_view project;
  int slots;
  std::array<std::string_view, 4> maps;
};

constexpr std::array<ProjectLook, 4> looks = {{
    {"oakhurst", 6, {"KF-BioticsLab", "KF-Farm", "KF-Manor", "KF-WestLondon"}},
    {"bramble", 32, {"de_dust2", "de_inferno", "de_nuke", "cs_office"}},
    {"cinder", 100, {"Procedural Map", "Barren", "Hapis Island", "Savas Island"}},
    {"dunmore", 8, {"Navezgane", "Random Gen", "Pregen 6k", "Pregen 8k"}},
}};

const ProjectLook& lookOf(std::string_view project) {
  for (const auto& l : looks)
    if (l.project == project) return l;
  return looks[0];
}

// A small deterministic scramble, so each server drifts on its own.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

std::string devStatusDocument(std::chrono::system_clock::time_point now) {
  auto secs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  proto::JsonWriter w;
  w.BeginObject().Key("servers").BeginArray();
  int64_t total = 0;
  for (size_t i = 0; i < proto::Table.size(); ++i) {
    const auto& s = proto::Table[i];
    if (!s.Public) continue;
    const auto& look = lookOf(proto::ProjectKey(s.Name));
    auto map = look.maps[(secs / 300 + i) % look.maps.size()];
    int64_t players = static_cast<int64_t>(mix(secs / 10 * 131 + i) % (look.slots + 1));
    total += players;
    w.BeginObject()
        .Key("name")
        .String(s.Name)
        .Key("label")
        .String(s.Label)
        .Key("up")
        .Bool(true)
        .Key("map")
        .String(map)
        .Key("players")
        .Int(players)
        .Key("max_players")
        .Int(look.slots)
        .EndObject();
  }
  w.EndArray().Key("launcher_online").Int(total + 3).EndObject();
  return w.take();
}

std::string devLinksDocument() {
  std::string out = "{\"links\":[";
  bool first = true;
  for (const auto& l : links::Default()) {
    if (!first) out += ',';
    first = false;
    links::AppendJSON(out, l);
  }
  out += "]}";
  return out;
}

}  // namespace tarn::portal
