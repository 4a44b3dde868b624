#include "app/logsetup.h"

#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "platform/platform.h"

namespace tarn::app {
namespace {

std::string inDataDir(std::string_view name) {
  auto dir = dataDir();
  return dir ? platform::joinPath(*dir, name) : std::string();
}

}  // namespace

Result<std::string> dataDir() {
  auto base = platform::userConfigDir();
  if (!base) return fail(base.error());
  return platform::joinPath(*base, kDataFolder);
}

std::string defaultTokenFile() { return inDataDir("relay.token"); }

std::string webviewDataDir() { return inDataDir("webview2"); }

std::string releaseNewestFile() { return inDataDir("release.newest"); }

void setupLogging() {
  auto dir = dataDir();
  if (!dir) return;
  // The folder holds the player's relay token and a log of what they did:
  // nobody else may list or read it, even when an older version made it open.
  if (!platform::makePrivateDirs(*dir)) return;
  (void)platform::restrictToOwner(*dir);
  const std::string path = platform::joinPath(*dir, "launcher.log");
  (void)platform::renameReplace(path, path + ".old");  // no previous log is fine
  auto f = platform::createTruncate(path);
  if (!f) return;

  // The file stays open for the process's life. A repeated set-up (tests)
  // closes the file it opened before, once the logger no longer writes to it.
  static std::mutex mu;
  static std::FILE* current = nullptr;
  std::lock_guard lock(mu);
  setLogOutput(*f);
  if (current) std::fclose(current);
  current = *f;
}

}  // namespace tarn::app
