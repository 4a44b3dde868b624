// The one layer over what the operating system provides. Everything above it
// speaks UTF-8 text paths; each side (posix/, win32/) converts to what its
// system calls want. Grouped by topic: add new calls under the matching one.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

// --- Process ---------------------------------------------------------------

// The command line as UTF-8 texts, program name first. On Windows the narrow
// argv is in the ANSI code page, so the wide command line is read instead.
std::vector<std::string> commandLine(int argc, char** argv);

// --- Folders ---------------------------------------------------------------

// The per-user configuration folder: $XDG_CONFIG_HOME when set and absolute,
// else $HOME/.config on POSIX; the roaming application-data folder on Windows.
Result<std::string> userConfigDir();

// dir joined with name by the system's separator.
std::string joinPath(std::string_view dir, std::string_view name);

// --- Files -----------------------------------------------------------------

// Creates path and any missing parents (0755 before the umask); a folder that
// already exists is fine.
Status makeDirs(const std::string& path);

// Renames from to to, replacing an existing to.
Status renameReplace(const std::string& from, const std::string& to);

// Opens path for reading and writing, creating it (0666 before the umask) and
// truncating it. Writes are binary: no line-ending translation.
Result<std::FILE*> createTruncate(const std::string& path);

}  // namespace tarn::platform
