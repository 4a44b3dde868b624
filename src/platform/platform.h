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

// --- Private staging (self-update) -------------------------------------------
// A downloaded program is written and started where no other local user can
// plant a file or swap it between the writing and the start.

// A fresh, uniquely named folder prefix + random characters under the user's
// temporary folder ($TMPDIR when absolute, else /tmp; on Windows the system's
// temporary path) that only this user can enter: 0700 on POSIX, on Windows a
// protected access list granting the user (and the system) alone. An
// existing folder is never reused.
Result<std::string> makePrivateTempDir(std::string_view prefix);

// Creates path, which must not exist yet (nor be a link), and writes data to
// it. executable: 0700 on POSIX instead of 0600; no difference on Windows.
Status writeNewFile(const std::string& path, std::string_view data, bool executable);

// Removes a file or an empty folder.
Status removePath(const std::string& path);

}  // namespace tarn::platform
