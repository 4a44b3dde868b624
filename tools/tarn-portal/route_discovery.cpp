// "/launcher/discovery.json": the signed discovery document, naming the one
// front given by --front with the pin given by --front-pin or read from
// --front-pin-file on every request (so a script can start the front first
// and hand its fresh pin over). Like the community's portal it answers only
// a player who is signed in: the bearer credential must be a relay token that
// verifies with the development token key, else 401. --discovery-doc
// serves a document signed elsewhere instead, as it is. "/_test/set" with code
// 401 forces the refusal for any credential.
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

#include "devsign.h"
#include "proto/document.h"
#include "routes.h"
#include "token/access.h"
#include "token/token.h"

namespace tarn::portal {
namespace {

// "host:port" or "[v6]:port" into the document's host (no brackets) and port.
bool splitFront(std::string_view s, proto::Front& f) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return false;
    host = host.substr(1, host.size() - 2);
  }
  int64_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) return false;
  f.Host = std::string(host);
  f.Port = p;
  return true;
}

bool signedIn(const Request& req) {
  constexpr std::string_view bearer = "Bearer ";
  std::string_view auth = req.authorization;
  if (!auth.starts_with(bearer)) return false;
  const Seed* seed = tokenSeed();
  if (!seed) return false;
  auto pub = publicKey(*seed);
  return token::Verify(pub, token::TrimSpace(auth.substr(bearer.size())), std::chrono::system_clock::now())
      .has_value();
}

}  // namespace

Reply discoveryDocument(const Request& req, State& st) {
  if (!signedIn(req)) return Reply::text(401, "sign in first");
  if (!st.opts.discoveryDoc.empty()) {
    std::string doc;
    if (!readFile(st.opts.discoveryDoc, doc)) return Reply::text(404, "discovery document not readable");
    return Reply::json(std::move(doc));
  }
  if (st.opts.front.empty()) return Reply::text(404, "no front configured (--front)");
  proto::Front f;
  if (!splitFront(st.opts.front, f)) return Reply::text(500, "--front is not host:port");
  f.SPKIPin = st.opts.frontPin;
  if (!st.opts.frontPinFile.empty()) {
    std::string pin;
    if (!readFile(st.opts.frontPinFile, pin)) return Reply::text(503, "front pin file not readable yet");
    f.SPKIPin = std::string(token::TrimSpace(pin));
  }
  f.Weight = 1;
  const Seed* seed = discoverySeed();
  if (!seed) return Reply::text(500, "no development discovery key");

  proto::Discovery doc;
  doc.Fronts = std::vector<proto::Front>{f};
  doc.MinClient = st.opts.minClient;
  return Reply::json(signDocument(doc.signingInput(), *seed));
}

}  // namespace tarn::portal
