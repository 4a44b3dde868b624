// The address check guards what the launcher hands to the system's URL
// handler, so it parses the way an absolute URL is parsed and refuses
// everything it cannot read unambiguously: a host name is letters, digits,
// '-', '.' and '_' only, so no other parser can see a different host in it.
#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "build_settings.h"
#include "links/links.h"

namespace tarn::links {
namespace {

bool hostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The scheme before the first ':', or empty when raw does not start with one.
std::string_view scheme(std::string_view raw) {
  if (raw.empty() || !std::isalpha(static_cast<unsigned char>(raw[0]))) return {};
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == ':') return raw.substr(0, i);
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

bool onDomain(std::string host) {
  std::ranges::transform(host, host.begin(), lowerAscii);
  std::string domain(build::CommunityDomain);
  std::ranges::transform(domain, domain.begin(), lowerAscii);
  if (domain.empty()) return false;
  return host == domain || host.ends_with("." + domain);
}

}  // namespace

bool Allowed(std::string_view raw) {
  // Control characters make an address unparseable.
  if (std::ranges::any_of(raw, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return false;
  std::string_view sch = scheme(raw);
  if (sch.empty() || !iequalsAscii(sch, "https")) return false;
  std::string_view rest = raw.substr(sch.size() + 1);
  // The fragment and the query end the authority wherever they start.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return false;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;  // user information
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!digits(authority.substr(colon + 1))) return false;
    host = authority.substr(0, colon);
  }
  if (host.empty() || !std::ranges::all_of(host, hostChar)) return false;
  return onDomain(std::string(host));
}

}  // namespace tarn::links
