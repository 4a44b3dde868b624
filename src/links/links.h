// Quick-access links: the cards of the page's sidebar. The list comes from
// the portal's links document; until it has been fetched, and whenever it is
// unusable, the built-in default list is used. Every address must be an https
// page of the community's own domain, checked when the list is taken in and
// again when a card is opened.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::links {

struct Link {
  std::string Key;    // "key": several rows may share it when their projects differ
  std::string Label;  // "label": card title
  std::string Desc;   // "desc": may be empty
  std::string URL;    // "url": the address opened
  std::string Proj;   // "proj": project key, empty = every tab
  std::string Role;   // "role": empty = everyone

  bool operator==(const Link&) const = default;
};

// The built-in list, a fresh copy each time.
std::vector<Link> Default();

// Whether raw may be opened: an absolute https address without user
// information whose host (port removed, any letter case) is the community's
// domain or one of its subdomains.
bool Allowed(std::string_view raw);

// The rows that may be kept, in their order: key and label set, address
// allowed, project empty or one of the four project keys.
std::vector<Link> Sanitize(const std::vector<Link>& rows);

// The address of the first row with exactly this key and project (an empty
// proj matches only rows without one) whose address is allowed.
std::optional<std::string> Lookup(const std::vector<Link>& rows, std::string_view key, std::string_view proj);

// The row's JSON object, keys key, label, desc, url, proj, role.
void AppendJSON(std::string& out, const Link& l);

}  // namespace tarn::links
