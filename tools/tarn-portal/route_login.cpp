// "/launcher/login?cb=<callback>": the development sign-in. The community's
// portal signs the player in through Steam first; this one signs a relay
// token for a development player at once and sends the browser straight
// back to the launcher's callback with the token ("t") and the display name
// ("name"). Development knobs: "sid" and "name" replace the player.
#include <nettle/eddsa.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "proto/base64.h"
#include "proto/json_write.h"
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

// payload "." signature, both base64url without padding; the signature
// covers the payload characters.
std::string signToken(std::string_view sid, std::chrono::system_clock::time_point now,
                      const std::array<uint8_t, 32>& seed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  proto::JsonWriter w;
  w.BeginObject().Key("sid").String(sid).Key("iat").Int(secs).Key("exp").Int(
      secs + std::chrono::duration_cast<std::chrono::seconds>(tokenLife).count());
  w.EndObject();
  std::string payload = proto::EncodeRawURLBase64(w.str());
  std::array<uint8_t, 32> pub{};
  std::array<uint8_t, 64> sig{};
  ed25519_sha512_public_key(pub.data(), seed.data());
  ed25519_sha512_sign(pub.data(), seed.data(), payload.size(),
                      reinterpret_cast<const uint8_t*>(payload.data()), sig.data());
  return payload + "." + proto::EncodeRawURLBase64(std::span<const uint8_t>(sig));
}

}  // namespace

Reply launcherLogin(const Request& req, State&) {
  auto cb = req.query.find("cb");
  if (cb == req.query.end() || cb->second.empty()) return Reply::text(400, "missing cb");
  if (!loopbackCallback(cb->second)) return Reply::text(400, "cb must be a loopback http address");
  auto seed = proto::DecodeStdBase64(TARN_DEV_TOKEN_SEED);
  if (!seed || seed->size() != 32) return Reply::text(500, "no development token key");
  std::array<uint8_t, 32> key{};
  std::copy(seed->begin(), seed->end(), key.begin());

  auto sid = req.query.find("sid");
  auto name = req.query.find("name");
  std::string token =
      signToken(sid != req.query.end() ? sid->second : devSid, std::chrono::system_clock::now(), key);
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
