/*
 * Makes and removes the traces an installed launcher leaves on the system, with one set of
 * functions for Windows and another for the rest. Windows gets shell links and a registry key;
 * elsewhere the same calls write launcher files, a menu icon and an entry file in the install
 * folder. shortcutPaths serves both, and removeShortcuts deletes exactly the paths it names, so
 * they must match those given to createShortcut.
 */
#include "app/shortcuts.h"

#include "app/install_text.h"
#include "build_settings.h"
#include "platform/desktop.h"
#include "platform/platform.h"

#ifndef _WIN32
#include "ui/embed.h"
#endif

namespace tarn::app {
namespace {

// An unreadable size is no error here: it becomes an empty optional, and the uninstall entry is
// still written.
std::optional<uint64_t> sizeOf(const std::string& path) {
  auto size = platform::fileSize(path);
  return size ? std::optional<uint64_t>(*size) : std::nullopt;
}

#ifndef _WIN32
// The menu icon: the 256 x 256 logo the panel shows, in the user's hicolor
// icon theme folder, where the launcher files find it by name.
std::string iconPath() {
  // An empty result means there is no data folder: writeIcon reports that as a failure,
  // removeShortcuts skips the icon.
  std::string base = platform::localDataHome();
  if (base.empty()) return "";
  for (const char* part : {"icons", "hicolor", "256x256", "apps"}) base = platform::joinPath(base, part);
  return platform::joinPath(base, std::string(kIconName) + ".png");
}

// The path and the embedded logo are checked before any folder is made, so those two failures
// leave the disk untouched.
Status writeIcon() {
  const std::string path = iconPath();
  if (path.empty()) return fail("icon: no data folder");
  const ui::EmbeddedFile* logo = ui::FindFile("assets/tarn-logo.png");
  if (!logo) return fail("icon: logo missing from this build");
  if (auto st = platform::makeDirs(platform::parentPath(path, platform::nativeRules)); !st) return st;
  return platform::writeFileAtomic(path, logo->data, platform::FileMode::readable);
}
#endif

}  // namespace

std::vector<std::string> shortcutPaths() {
  std::vector<std::string> out;
  if (std::string menu = platform::menuDir(); !menu.empty())
    out.push_back(platform::joinPath(menu, kShortcutFile));
  if (std::string desk = platform::desktopDir(); !desk.empty())
    out.push_back(platform::joinPath(desk, kShortcutFile));
  return out;
}

#ifdef _WIN32

Status createShortcut(const std::string& lnkPath, const std::string& target, const std::string& workDir,
                      const std::string& desc) {
  return platform::createShellLink(lnkPath, target, workDir, desc);
}

Status writeUninstallEntry(const std::string& dir, const std::string& target) {
  auto key = platform::RegKey::create(std::string(kUninstallKey));
  if (!key) return fail(key.error());
  // The first value that fails ends the loop, and the values set before it stay in the key.
  for (const auto& v :
       uninstallEntryValues(dir, target, build::Version, build::CommunitySite, sizeOf(target))) {
    if (v.text) {
      if (auto st = key->setString(v.name, *v.text); !st) return st;
    } else if (v.name == "EstimatedSize") {
      (void)key->setDword(v.name, v.number);  // a size is a nicety
    } else if (auto st = key->setDword(v.name, v.number); !st) {
      return st;
    }
  }
  return {};
}

// The registry key has a fixed path, so the folder is needed only by the entry file version.
Status deleteUninstallEntry(const std::string&) { return platform::deleteRegKey(std::string(kUninstallKey)); }

void removeShortcuts() {
  for (const auto& path : shortcutPaths()) (void)platform::removePath(path);
}

#else

Status createShortcut(const std::string& lnkPath, const std::string& target, const std::string& workDir,
                      const std::string& desc) {
  // The text is built first, so a failure here leaves any existing launcher file as it was.
  auto text = desktopEntry(target, workDir, desc, kIconName);
  if (!text) return fail(text.error());
  const std::string folder = platform::parentPath(lnkPath, platform::nativeRules);
  const std::string menu = platform::menuDir();
  const bool inMenu = !menu.empty() && platform::samePath(folder, menu, platform::nativeRules);
  // The menu folder is the user's own data folder and may not exist yet on
  // a fresh account; a desktop folder is only ever named when it exists.
  if (inMenu) {
    if (auto st = platform::makeDirs(folder); !st) return st;
  }
  // Launcher files on a desktop only start when marked executable.
  if (auto st = platform::writeFileAtomic(lnkPath, *text, platform::FileMode::program); !st) return st;
  // The icon's result is held back until the menu cache is refreshed. A failure returned from here
  // therefore means the launcher file was written but its icon was not.
  Status icon = writeIcon();
  if (inMenu) platform::refreshMenuCache(folder);
  return icon;
}

Status writeUninstallEntry(const std::string& dir, const std::string& target) {
  const std::string path = platform::joinPath(dir, kEntryFile);
  auto existing = platform::readFileText(path);
  auto values = uninstallEntryValues(dir, target, build::Version, build::CommunitySite, sizeOf(target));
  // Merging into the text already there keeps values that are not the launcher's own; with nothing
  // read, the merge starts from empty text.
  return platform::writeFileAtomic(path, mergeEntryFile(existing ? *existing : "", values),
                                   platform::FileMode::readable);
}

Status deleteUninstallEntry(const std::string& dir) {
  return platform::removePath(platform::joinPath(dir, kEntryFile));
}

void removeShortcuts() {
  for (const auto& path : shortcutPaths()) (void)platform::removePath(path);
  // The menu and desktop files share this one icon, so it goes only when both are removed.
  if (std::string icon = iconPath(); !icon.empty()) (void)platform::removePath(icon);
  if (std::string menu = platform::menuDir(); platform::fileExists(menu)) platform::refreshMenuCache(menu);
}

#endif

}  // namespace tarn::app
