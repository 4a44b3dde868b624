// The self-install step and the copy into the installation folder.
#include "app/install.h"

#include <cstdio>

#include "app/install_text.h"
#include "app/options.h"
#include "app/package.h"
#include "app/shortcuts.h"
#include "base/log.h"
#include "build_settings.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "proto/table.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

// The old launcher that started this one with -update is quitting.
constexpr auto updateWait = 15s;

std::string trimmed(std::string_view s) {
  const std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Starts the installed copy; false (logged) when that fails and this copy
// runs in place instead.
bool handOver(const std::string& target, const std::string& token) {
  if (launchInstalled(target, token)) return true;
  logf("launcher: could not start the installed copy - running in place");
  return false;
}

}  // namespace

std::string installDir() {
  std::string base = platform::localDataHome();
  return base.empty() ? "" : installDirIn(base, platform::nativeRules);
}

std::string installedVersion(const std::string& dir) {
  auto text = platform::readFileText(platform::joinPath(dir, kVersionFile), 4096);
  return text ? trimmed(*text) : "";
}

int messageBox(std::string_view text, unsigned flags) {
  auto answer = platform::messageBox(kProductName, text, flags);
  if (answer) return *answer;
  // Nobody can be asked: the player finds the text in the log (and a
  // terminal, if any), and a question counts as declined.
  logf("launcher: {} ({})", text, answer.error().text);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return (flags & 0xF) == (platform::kBoxQuestion & 0xF) ? platform::kAnswerNo : platform::kAnswerOK;
}

bool launchInstalled(const std::string& target, const std::string& token) {
  platform::Command cmd{.program = target,
                        .args = withoutOption(platform::ownArguments(), "token"),
                        .dir = platform::parentPath(target, platform::nativeRules)};
  // Not on the command line, which every local user can read: in the
  // environment, which only the player's own processes can.
  if (!token.empty()) cmd.env.emplace_back("TARN_TOKEN", token);
  if (auto st = platform::startDetached(cmd); !st) {
    logf("launcher: start {}: {}", target, st.error().text);
    return false;
  }
  return true;
}

Status installSelf(const std::string& self, const std::string& dir, const std::string& target) {
  if (auto st = platform::makeDirs(dir); !st) return st;
  const std::string tmp = target + ".new";
  if (auto st = platform::copyFile(self, tmp); !st) return st;
  const std::string old = target + ".old";
  (void)platform::removePath(old);  // a leftover of an earlier replacement
  const bool hadTarget = platform::fileExists(target);
  if (hadTarget) {
    if (auto st = platform::renameReplace(target, old); !st) {
      (void)platform::removePath(tmp);
      return fail(wrap("replace " + target, st.error()));
    }
  }
  if (auto st = platform::renameReplace(tmp, target); !st) {
    // The player must never be left without a working executable.
    if (hadTarget) (void)platform::renameReplace(old, target);
    (void)platform::removePath(tmp);
    return st;
  }
  // Stays while the old copy still runs (Windows); the next install removes it.
  (void)platform::removePath(old);

  if (auto st = platform::writeFileAtomic(platform::joinPath(dir, kVersionFile),
                                          std::string(build::Version) + "\n", platform::FileMode::readable);
      !st) {
    return st;
  }
  for (const auto& path : shortcutPaths()) {
    if (auto st = createShortcut(path, target, dir, std::string(kShortcutDescription)); !st)
      logf("launcher: shortcut {}: {}", path, st.error().text);
  }
  if (auto st = writeUninstallEntry(dir, target); !st) logf("launcher: uninstall entry: {}", st.error().text);
  return {};
}

bool maybeSelfInstall(bool portable, bool fromUpdate, const std::string& token) {
  if (portable) return false;
  if (packageManaged()) {
    logf("launcher: installed by the system's package manager - running in place");
    return false;
  }
  auto self = platform::executablePath();
  if (!self) {
    logf("launcher: self-install skipped (cannot resolve own path: {})", self.error().text);
    return false;
  }
  const std::string dir = installDir();
  if (dir.empty()) {
    logf("launcher: self-install skipped (no {}) - running in place", kDataHomeVariable);
    return false;
  }
  const std::string target = platform::joinPath(dir, kExeName);

  if (platform::sameFile(*self, target)) {
    // The installed copy: the entry follows this version.
    if (auto st = writeUninstallEntry(dir, target); !st)
      logf("launcher: uninstall-entry refresh failed: {}", st.error().text);
    return false;
  }

  RunningPanel panel = runningPanelVersion();
  const std::string installed = installedVersion(dir);
  const std::string_view version = build::Version;

  // A: the installed copy is newer.
  if (!installed.empty() && proto::VersionLess(version, installed)) {
    logf("launcher: installed copy v{} is newer than this download (v{}) - starting the installed copy",
         installed, version);
    if (panel.running) {
      messageBox(alreadyRunningNotice(panel.version), platform::kBoxNotice);
      return true;
    }
    return handOver(target, token);
  }

  // B: this version is installed.
  if (installed == version && platform::fileExists(target)) {
    if (panel.running) {
      logf("launcher: v{} already installed and running", version);
      messageBox(alreadyRunningNotice(panel.version), platform::kBoxNotice);
      return true;
    }
    logf("launcher: v{} already installed - starting the installed copy", version);
    return handOver(target, token);
  }

  // C: install.
  if (panel.running && fromUpdate) panel.running = !waitPanelGone(updateWait);
  if (panel.running && !confirmAndStopRunning(panel.version)) return true;
  if (auto st = installSelf(*self, dir, target); !st) {
    logf("launcher: self-install failed ({}) - running in place", st.error().text);
    return false;
  }
  logf("launcher: installed v{} to {}", version, dir);
  return handOver(target, token);
}

}  // namespace tarn::app
