#include "launch/launch.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "launch/steam.h"
#include "platform/process.h"

namespace tarn::launch {
namespace {

constexpr std::string_view applaunch = "-applaunch";

#ifdef _WIN32

// Opens an address with the handler registered for its scheme.
Status openAddress(std::string_view url) {
  return platform::startDetached({"rundll32", {"url.dll,FileProtocolHandler", std::string(url)}});
}

#else

Status openAddress(std::string_view url) { return platform::startDetached({"xdg-open", {std::string(url)}}); }

bool executable(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::is_regular_file(st) &&
         (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
             fs::perms::none;
}

#endif

}  // namespace

#ifdef _WIN32

std::string steamPath() {
  auto res = platform::runOutput({"reg", {"query", "HKCU\\Software\\Valve\\Steam", "/v", "SteamPath"}, true},
                                 std::chrono::seconds(10));
  if (!res || res->exitCode != 0) return {};
  return steamFromRegQuery(res->out);
}

#else

// Steam on PATH first, then the launch scripts of the usual per-user
// installations.
std::string steamPath() {
  if (auto p = platform::lookPath("steam")) return *p;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  for (const char* rel : {"/.steam/steam/steam.sh", "/.local/share/Steam/steam.sh"}) {
    std::string candidate = std::string(home) + rel;
    if (executable(candidate)) return candidate;
  }
  return {};
}

#endif

Status LaunchGame(std::string_view appID, const std::vector<std::string>& args) {
  std::string steam = steamPath();
  if (!steam.empty()) {
    std::vector<std::string> argv = {std::string(applaunch), std::string(appID)};
    argv.insert(argv.end(), args.begin(), args.end());
    // A stale Steam path fails here; the address form is not tried then.
    return platform::startDetached({steam, std::move(argv)});
  }
  return openAddress(rungameAddress(appID, args));
}

Status OpenBrowser(std::string_view url) { return openAddress(url); }

}  // namespace tarn::launch
