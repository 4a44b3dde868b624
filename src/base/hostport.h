// "host:port" texts: one reading and one writing for every address the
// launcher takes or shows, so an IPv6 host is bracketed the same way
// everywhere.
#pragma once
#include "base/common.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 host
  std::string port;  // as written, possibly empty: callers check it their way
  bool bracketed = false;
};

// Whether a host without brackets may hold colons ("::1:80" read as host
// "::1"). Only a listener, which checks the host as an IP address anyway,
// takes such a text; everywhere else it is ambiguous.
enum class BareColons { reject, accept };

// Splits addr at its last colon and removes the brackets around a host
// written "[...]". Nothing when there is no colon, when a host opens a
// bracket it does not close, or (unless accepted) when a host without
// brackets holds a colon. The host and the port may come back empty.
std::optional<HostPort> splitHostPort(std::string_view addr, BareColons bare = BareColons::reject);

// "host:port", the host in brackets when it holds a colon (an IPv6 address).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace tarn
