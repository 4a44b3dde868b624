#include "update/update.h"

#include <algorithm>

#include "base/quote.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tarn::update {
namespace {

#ifdef _WIN32
constexpr std::string_view exeSuffix = ".exe";
constexpr bool needsExecBit = false;
#else
constexpr std::string_view exeSuffix = "";
constexpr bool needsExecBit = true;
#endif

// The version becomes part of a file name, so it may only be what a
// version is: dotted decimal numbers, never a path.
bool plainVersion(std::string_view v) {
  return !v.empty() && v.size() <= 64 && v.front() != '.' &&
         std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

Status spawnInstaller(std::string_view version, std::string_view exe) {
  if (!plainVersion(version))
    return fail("stage update: version " + quote(version) + " is not dotted decimal numbers");
  // A folder of our own, made afresh and closed to other users: nobody can
  // put a file of theirs in place of ours or swap it before it starts.
  auto dir = platform::makePrivateTempDir("tarn-update-");
  if (!dir) return fail(wrap("stage update", dir.error()));
  std::string path =
      platform::joinPath(*dir, "tarn-launcher-" + std::string(version) + std::string(exeSuffix));
  if (auto st = platform::writeNewFile(path, exe, needsExecBit); !st) {
    (void)platform::removePath(path);
    (void)platform::removePath(*dir);
    return fail(wrap("stage update", st.error()));
  }
  platform::Command cmd{.program = path, .args = {"-update"}, .dir = *dir};
  if (auto st = platform::startDetached(cmd); !st) {
    (void)platform::removePath(path);
    (void)platform::removePath(*dir);
    return fail(wrap("start installer", st.error()));
  }
  // The staged file stays: it is the running installer.
  return {};
}

}  // namespace tarn::update
