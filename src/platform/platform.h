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

// Windows: every DLL loaded from now on (the delay-loaded system DLLs, what
// they load in turn, any LoadLibrary by name) comes from the system folder
// (or a folder added on purpose with AddDllDirectory), never from the
// program's own folder or the working folder. Called first thing in
// main. Nothing elsewhere: the dynamic loader does not look beside the
// program.
void loadLibrariesFromSystemOnly();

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

// Opens path for reading and writing, creating it and truncating it, readable
// and writable by the owner only (0600 on POSIX, an existing file narrowed
// too). A link at path is not followed: the open fails instead. Writes are
// binary: no line-ending translation.
Result<std::FILE*> createTruncate(const std::string& path);

// Creates path and any missing parents with owner-only access (0700 before
// the umask on POSIX; on Windows as makeDirs, the per-user folders being
// private already). A folder that already exists is left as it is.
Status makePrivateDirs(const std::string& path);

// Takes every permission of group and others away from the existing folder
// path when it has any (POSIX); nothing on Windows.
Status restrictToOwner(const std::string& path);

// Who may read a file writeFileAtomic writes, on POSIX: 0600, 0644 or 0755
// (a program, or a launcher file a desktop only starts when executable).
// Windows files take their folder's access list.
enum class FileMode { ownerOnly, readable, program };

// Replaces path's content with data in one step: a reader sees the old
// content or the new, never a mix or an empty file, and a crash leaves the
// old file whole. The data goes to a new file beside path (created
// exclusively, a link there never followed), flushed to disk and renamed
// over path, so a link at path is replaced rather than written through. The
// new file's name is path + ".tmp-" and random characters: one left behind
// by a crash is never read as path and never stands in the way of a later
// write. Every file the launcher writes for itself goes this way.
Status writeFileAtomic(const std::string& path, std::string_view data, FileMode mode = FileMode::ownerOnly);

// The name prefix of writeFileAtomic's temporary files for path.
inline std::string atomicTempPrefix(const std::string& path) { return path + ".tmp-"; }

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

// Creates path, which must not exist yet (nor be a link), for a secret only
// this user may read, and writes data to it: 0600 on POSIX; on Windows a
// protected access list granting the user (and the system) alone, whatever
// the folder allows.
Status writeSecretFile(const std::string& path, std::string_view data);

// Removes a file or an empty folder.
Status removePath(const std::string& path);

}  // namespace tarn::platform
