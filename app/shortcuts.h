// How the installed launcher shows itself to the player: a Start-menu and a
// desktop shortcut (menu and desktop launcher files elsewhere) and an entry
// in the list of installed programs whose uninstall command runs the
// installed launcher with -uninstall.
#pragma once
#include <string>
#include <vector>

#include "base/error.h"

namespace tarn::app {

// The shortcut files to make or remove, menu first: zero, one or two.
// Nothing is created or checked on disk (beyond finding the desktop).
std::vector<std::string> shortcutPaths();

// Makes or overwrites the shortcut lnkPath to target, started in workDir,
// described by desc.
Status createShortcut(const std::string& lnkPath, const std::string& target, const std::string& workDir,
                      const std::string& desc);

// Creates or refreshes the uninstall entry for dir and target. Only its own
// values are written; any other value already there stays.
Status writeUninstallEntry(const std::string& dir, const std::string& target);

// Deletes the uninstall entry (the registry key; the entry file in dir
// elsewhere).
Status deleteUninstallEntry(const std::string& dir);

// Removes every shortcut file (and the menu icon), ignoring files already gone.
void removeShortcuts();

}  // namespace tarn::app
