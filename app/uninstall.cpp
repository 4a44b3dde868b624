#include "app/uninstall.h"

#include <thread>

#include "app/install.h"
#include "app/install_text.h"
#include "app/logsetup.h"
#include "app/shortcuts.h"
#include "base/log.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

// Time for a launcher asked to close to let go of its executable.
constexpr auto closeGrace = 1s;

// Where the kept settings are, as the player is told.
std::string keptDataFolder() {
#ifdef _WIN32
  return "%AppData%\\tarn-launcher";
#else
  auto dir = dataDir();
  return dir ? *dir : "~/.config/tarn-launcher";
#endif
}

void removeNow(const std::string& dir) {
  if (auto st = platform::removeTree(dir); !st) logf("launcher: uninstall: {}", st.error().text);
}

#ifdef _WIN32
// A running executable cannot be removed on Windows: the command interpreter
// does it a moment after this process has ended. It runs from the system
// folder, never from inside the folder it removes.
void removeLater(const std::string& dir) {
  auto sys = platform::systemDir();
  if (!sys) {
    logf("launcher: uninstall: deferred delete: {}", sys.error().text);
    return;
  }
  auto text = deferredRemovalCommand(dir);
  if (!text) {
    logf("launcher: uninstall: deferred delete: {}", text.error().text);
    return;
  }
  const std::string cmd = platform::joinPath(*sys, "cmd.exe");
  if (auto st = platform::startHiddenRaw(cmd, platform::interpreterCommandLine(cmd, *text), *sys); !st)
    logf("launcher: uninstall: deferred delete: {}", st.error().text);
}
#endif

}  // namespace

void runUninstall() {
  const std::string dir = installDir();
  if (dir.empty()) {
    logf("launcher: uninstall: no {} - nothing to do", kDataHomeVariable);
    return;
  }
  if (messageBox(kRemoveQuestion, platform::kBoxQuestion) != platform::kAnswerYes) return;

  if (requestPanelClose()) std::this_thread::sleep_for(closeGrace);
  removeShortcuts();
  if (auto st = deleteUninstallEntry(dir); !st) {
#ifdef _WIN32
    logf("launcher: uninstall: registry: {}", st.error().text);
#else
    logf("launcher: uninstall: entry: {}", st.error().text);
#endif
  }

  // Whatever the environment says, only the installation folder itself is
  // ever removed whole.
  if (auto refusal = removalRefusal(dir, platform::homeDir(), platform::nativeRules)) {
    logf("launcher: uninstall: refusing to remove {}: {}", dir, *refusal);
  } else {
#ifdef _WIN32
    auto self = platform::executablePath();
    const bool inside =
        self && !self->empty() &&
        platform::samePath(platform::parentPath(*self, platform::nativeRules), dir, platform::nativeRules);
    if (inside)
      removeLater(dir);
    else
      removeNow(dir);
#else
    // A running executable can be removed here: the folder goes at once.
    removeNow(dir);
#endif
  }

  const std::string kept = keptDataFolder();
  logLine(uninstalledLogLine(kept));
  messageBox(removedNotice(kept), platform::kBoxNotice);
}

}  // namespace tarn::app
