// Test knobs, any method:
//   /_test/set?path=/launcher/status.json&code=503&delay_ms=7000
//       from now on answer that path with code (0: the route's own answer)
//       after waiting delay_ms
//   /_test/reset   forget every override and count
//   /_test/hits?path=/launcher/status.json   requests served on that path
#include <charconv>

#include "routes.h"

namespace tarn::portal {
namespace {

bool number(const Request& req, const std::string& name, long long& out) {
  auto it = req.query.find(name);
  if (it == req.query.end()) return true;
  const std::string& v = it->second;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() && out >= 0;
}

}  // namespace

Reply testSet(const Request& req, State& st) {
  auto path = req.query.find("path");
  if (path == req.query.end() || path->second.empty()) return Reply::text(400, "path missing");
  long long code = 0, delay = 0;
  if (!number(req, "code", code) || (code != 0 && (code < 100 || code > 999)))
    return Reply::text(400, "bad code");
  if (!number(req, "delay_ms", delay) || delay > 600000) return Reply::text(400, "bad delay_ms");
  st.overrides[path->second] = {static_cast<int>(code), std::chrono::milliseconds(delay)};
  return Reply::text(200, "ok");
}

Reply testReset(const Request&, State& st) {
  st.overrides.clear();
  st.hits.clear();
  return Reply::text(200, "ok");
}

Reply testHits(const Request& req, State& st) {
  auto path = req.query.find("path");
  int n = 0;
  if (path != req.query.end()) {
    if (auto it = st.hits.find(path->second); it != st.hits.end()) n = it->second;
  }
  return Reply::text(200, std::to_string(n));
}

}  // namespace tarn::portal
