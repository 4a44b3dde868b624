#include "ui/guard.h"

#include <string>

#include "base/ascii.h"
#include "ui/caller.h"

namespace tarn::ui {

bool loopbackHost(std::string_view host, uint16_t port) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon);
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return name == "127.0.0.1" || iequalsAscii(name, "localhost") || name == "[::1]";
}

namespace {

// Whether an Origin value names the panel: http, a loopback name, its port.
bool panelOrigin(std::string_view origin, uint16_t port) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !iequalsAscii(origin.substr(0, scheme.size()), scheme)) return false;
  return loopbackHost(origin.substr(scheme.size()), port);
}

}  // namespace

bool fromOtherSite(const Request& req) {
  if (req.hasHeader("Origin") && !panelOrigin(req.header("Origin"), req.localPort)) return true;
  std::string_view site = req.header("Sec-Fetch-Site");
  return iequalsAscii(site, "cross-site") || iequalsAscii(site, "same-site");
}

bool fromPanel(const Request& req) {
  if (req.hasHeader(CallerHeader)) return true;
  if (req.hasHeader("Origin") && panelOrigin(req.header("Origin"), req.localPort)) return true;
  std::string_view site = req.header("Sec-Fetch-Site");
  return iequalsAscii(site, "same-origin") || iequalsAscii(site, "none");
}

bool topLevelNavigation(const Request& req) {
  if (req.method != "GET") return false;
  std::string_view mode = req.header("Sec-Fetch-Mode");
  std::string_view dest = req.header("Sec-Fetch-Dest");
  return (mode.empty() || iequalsAscii(mode, "navigate")) && (dest.empty() || iequalsAscii(dest, "document"));
}

bool actionRoute(std::string_view path) {
  return path == "/play" || path == "/connect" || path == "/auth/login" || path == "/auth/logout" ||
         path == "/update/run" || path.starts_with("/open/") || path.starts_with("/win/");
}

}  // namespace tarn::ui
