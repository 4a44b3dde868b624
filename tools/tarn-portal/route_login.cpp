// "/launcher/login?cb=<callback>": the development sign-in. The community's
// portal signs the player in through Steam first; this one signs a relay
// token for a development player at once and sends the browser straight
// back to the launcher's callback with the token ("t") and the display name
// ("name"). Development knobs: "sid" and "name" replace the player.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "devsign.h"
#include "routes.h"

namespace tarn::portal {

namespace {

constexpr std::string_view devSid = "76561190000000001";
constexpr std::string_view devName = "Dev Player";
constexpr std::chrono::hours tokenLife{24};

// Only the launcher's own control panel may receive a token: an http
// address on a loopback host, without user information.
bool loopbackCallback(std::string_view cb) {
  constexpr std::string_view scheme = "http://";
  if (!cb.starts_with(scheme)) return false;
  std::string_view rest = cb.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view after = host.substr(end + 1);
    if (!after.empty() && !after.starts_with(":")) return false;
    host = host.substr(0, end + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string escape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

Reply launcherLogin(const Request& req, State&) {
  auto cb = req.query.find("cb");
  if (cb == req.query.end() || cb->second.empty()) return Reply::text(400, "missing cb");
  if (!loopbackCallback(cb->second)) return Reply::text(400, "cb must be a loopback http address");
  const Seed* seed = tokenSeed();
  if (!seed) return Reply::text(500, "no development token key");

  auto sid = req.query.find("sid");
  auto name = req.query.find("name");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string token = signing::mintToken(sid != req.query.end() ? sid->second : devSid, now,
                                         now + std::chrono::seconds(tokenLife).count(), *seed);
  std::string to = cb->second;
  to += to.find('?') == std::string::npos ? '?' : '&';
  to += "t=" + escape(token) + "&name=" + escape(name != req.query.end() ? name->second : devName);

  Reply r;
  r.status = 302;
  r.location = std::move(to);
  r.body = "signed in\n";
  return r;
}

}  // namespace tarn::portal
