#include <cstdlib>

#include "platform/platform.h"

namespace tarn::platform {
namespace {

std::string env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

void loadLibrariesFromSystemOnly() {}

Result<std::string> userConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and falls back to
  // $HOME, as does an empty one.
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return joinPath(home, ".config");
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace tarn::platform
