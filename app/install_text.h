// The installation's fixed names and the texts it builds: pure, so every
// one of them is tested on every build machine whatever system it targets.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/desktop.h"

namespace tarn::app {

inline constexpr std::string_view kProductName = "TARN Launcher";  // also the message box title
inline constexpr std::string_view kShortcutDescription = "TARN Launcher - DDoS-protected game tunnel";
inline constexpr std::string_view kVersionFile = "version.txt";
inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TARNLauncher";
inline constexpr std::string_view kPublisher = "TARN";

#ifdef _WIN32
inline constexpr std::string_view kExeName = "tarn-launcher.exe";
inline constexpr std::string_view kShortcutFile = "TARN Launcher.lnk";
// The variable whose absence leaves no installation folder to name.
inline constexpr std::string_view kDataHomeVariable = "LOCALAPPDATA";
#else
inline constexpr std::string_view kExeName = "tarn-launcher";
inline constexpr std::string_view kShortcutFile = "tarn-launcher.desktop";
inline constexpr std::string_view kIconName = "tarn-launcher";
// The uninstall entry's values, beside the executable.
inline constexpr std::string_view kEntryFile = "uninstall-entry";
inline constexpr std::string_view kDataHomeVariable = "HOME";
#endif

// The installation folder inside the per-user program folder base:
// base\Programs\TARN Launcher on Windows, base/tarn-launcher elsewhere.
std::string installDirIn(std::string_view base, platform::PathRules rules);

// --- Messages ---------------------------------------------------------------

std::string alreadyRunningNotice(std::string_view runningVersion);
std::string closeAndInstallQuestion(std::string_view runningVersion, std::string_view version);
std::string manualCloseNotice(platform::PathRules rules);
inline constexpr std::string_view kRemoveQuestion = "Remove TARN Launcher from this computer?";
// Where the kept settings are, as the player is told: "%AppData%\tarn-launcher"
// on Windows (written that way, not expanded), the folder's path elsewhere.
std::string removedNotice(std::string_view dataFolder);
std::string uninstalledLogLine(std::string_view dataFolder);

// --- Uninstall entry ----------------------------------------------------------

// The command that uninstalls: the executable's path in double quotes, a
// space and -uninstall.
std::string uninstallString(std::string_view target);

// An executable size in KiB, rounded down (at most the largest 32-bit value).
uint32_t estimatedSizeKiB(uint64_t bytes);

struct EntryValue {
  std::string name;
  std::optional<std::string> text;  // REG_SZ when set, else REG_DWORD number
  uint32_t number = 0;
};

// The entry's values in the order they are written; "EstimatedSize" only
// when size is known.
std::vector<EntryValue> uninstallEntryValues(std::string_view dir, std::string_view target,
                                             std::string_view version, std::string_view site,
                                             std::optional<uint64_t> size);

// The entry file (lines "Name=value") with values written in: a line of the
// same name is replaced where it stands, a new one appended; every other
// line stays as it was.
std::string mergeEntryFile(std::string_view existing, const std::vector<EntryValue>& values);

// --- Removal ----------------------------------------------------------------

// Why dir must not be removed with everything in it, or nothing when it may:
// it must be an absolute path, not a root, and neither the home folder nor a
// folder holding it.
std::optional<std::string> removalRefusal(std::string_view dir, std::string_view home,
                                          platform::PathRules rules);

// The command interpreter's text that waits about two seconds and then
// removes dir quietly. Refused for a folder whose name the interpreter would
// read as more than a name (a double quote, a percent sign, a line break).
Result<std::string> deferredRemovalCommand(std::string_view dir);

// --- Menu entries (freedesktop) -----------------------------------------------

// One argument of an Exec key: quoted and escaped by freedesktop.org's
// desktop entry rules, then escaped again as a string value.
std::string desktopExecArg(std::string_view arg);

// The launcher file: Name, Comment (desc), Exec (target), Path (workDir), the
// icon by name, Categories, and an "Uninstall" action that runs target with
// -uninstall. An error for a text that cannot stand in it (a control
// character).
Result<std::string> desktopEntry(std::string_view target, std::string_view workDir, std::string_view desc,
                                 std::string_view iconName);

}  // namespace tarn::app
