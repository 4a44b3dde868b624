/*
 * Filters, searches and serialises link rows; Sanitize and Lookup both apply Allowed, so an
 * address is checked on intake and again on use.
 */
#include <array>
#include <algorithm>

#include "links/links.h"
#include "proto/json_write.h"

namespace tarn::links {
namespace {

constexpr std::array<std::string_view, 4> projects = {"oakhurst", "bramble", "cinder", "dunmore"};

bool knownProject(std::string_view p) {
  return p.empty() || std::ranges::find(projects, p) != projects.end();
}

}  // namespace

std::vector<Link> Sanitize(const std::vector<Link>& rows) {
  std::vector<Link> out;
  for (const Link& l : rows) {
    // One bad row is left out without failing the rest; if none pass, the result is empty.
    if (l.Key.empty() || l.Label.empty() || !Allowed(l.URL) || !knownProject(l.Proj)) continue;
    out.push_back(l);
  }
  return out;
}

std::optional<std::string> Lookup(const std::vector<Link>& rows, std::string_view key,
                                  std::string_view proj) {
  for (const Link& l : rows) {
    // A matching row with a refused address does not end the search: a later row with the same key
    // and project may still answer.
    if (l.Key == key && l.Proj == proj && Allowed(l.URL)) return l.URL;
  }
  return std::nullopt;
}

void AppendJSON(std::string& out, const Link& l) {
  proto::JsonWriter w;
  w.BeginObject()
      .Key("key")
      .String(l.Key)
      .Key("label")
      .String(l.Label)
      .Key("desc")
      .String(l.Desc)
      .Key("url")
      .String(l.URL)
      .Key("proj")
      .String(l.Proj)
      .Key("role")
      .String(l.Role)
      .EndObject();
  out += w.str();
}

}  // namespace tarn::links
