// What installing a per-user program needs from the system: where the
// running executable is, the per-user folders that programs, menus and the
// desktop live in, whole-file operations, starting a program in a chosen
// folder, a modal message box and, on Windows, shell links and the registry.
// Paths are UTF-8 text, as everywhere above the platform layer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace tarn::platform {

// --- Places ----------------------------------------------------------------

// The full path of the running executable as the system reports it (on
// POSIX with every symbolic link resolved).
Result<std::string> executablePath();

// What the system's package manager records of the files it installed for
// package: one absolute path a line (dpkg-query -L, on systems with dpkg).
// An error where there is no such record: no package manager that keeps
// one (Windows, or no dpkg), or the package is not installed.
Result<std::string> packageFileList(std::string_view package);

// The per-user folder for installed programs and their data: %LOCALAPPDATA%
// on Windows; $XDG_DATA_HOME when set and absolute, else $HOME/.local/share
// on POSIX. Empty when the variables that name it are unset or empty.
std::string localDataHome();

// The user's home folder: %USERPROFILE% on Windows, $HOME on POSIX; empty
// when unset.
std::string homeDir();

// The folder of the user's program menu: %APPDATA%\Microsoft\Windows\Start
// Menu\Programs on Windows, localDataHome()/applications on POSIX. Empty
// when it cannot be named. Nothing is checked on disk.
std::string menuDir();

// The user's desktop folder: the Desktop known folder on Windows; on POSIX
// the folder that "xdg-user-dir DESKTOP" names, but only when that command
// exists, the folder exists and it is not the home folder itself. Empty
// otherwise.
std::string desktopDir();

// --- Path texts (pure) -------------------------------------------------------

enum class PathRules { posix, windows };
#ifdef _WIN32
inline constexpr PathRules nativeRules = PathRules::windows;
#else
inline constexpr PathRules nativeRules = PathRules::posix;
#endif

// The shortest lexically equal path: doubled separators, "." elements and
// ".." elements after a name are resolved; a trailing separator goes. Under
// Windows rules both separators count and the result uses "\". An empty
// path cleans to ".".
std::string cleanPath(std::string_view p, PathRules rules);

// Whether a and b name the same path once cleaned: letter case ignored under
// Windows rules (ASCII and the rest of UTF-8 by simple folding), exact under
// POSIX rules.
bool samePath(std::string_view a, std::string_view b, PathRules rules);

// Whether inner is outer itself or lies below it (both cleaned, compared as
// samePath does).
bool pathWithin(std::string_view inner, std::string_view outer, PathRules rules);

// Whether p is absolute and names the root of its file system ("/", "C:\",
// "\\server\share").
bool isRootPath(std::string_view p, PathRules rules);

// The folder part of p (cleaned); "." when p has none.
std::string parentPath(std::string_view p, PathRules rules);

// Whether a and b are the same file: samePath under the native rules, or on
// POSIX also two existing paths of the same file (the running executable's
// path has its links resolved, a configured folder may not).
bool sameFile(const std::string& a, const std::string& b);

// --- Files -----------------------------------------------------------------

bool fileExists(const std::string& path);  // any kind of entry
Result<uint64_t> fileSize(const std::string& path);

// At most max bytes of the file.
Result<std::string> readFileText(const std::string& path, std::size_t max = 1 << 20);

// Copies src's bytes to dst the way writeFileAtomic writes (a link at dst
// is replaced, never followed); on POSIX dst is a program (0755) when src is
// executable by its owner, else readable (0644). A failed copy leaves dst
// as it was.
Status copyFile(const std::string& src, const std::string& dst);
// The most copyFile copies; the launcher itself is a few MiB.
inline constexpr std::size_t kMaxCopy = std::size_t{1} << 30;

// (A single file goes with removePath, platform.h.)
// Removes path with everything below it. Links inside are removed, never
// followed; a path that is itself a link is removed as a link.
Status removeTree(const std::string& path);

// --- Processes -------------------------------------------------------------

// This process's own arguments, after the program name, in order.
std::vector<std::string> ownArguments();

// --- Dialogs ---------------------------------------------------------------

// Message box kinds and answers, with their Win32 values.
inline constexpr unsigned kBoxNotice = 64;    // OK, information icon
inline constexpr unsigned kBoxQuestion = 36;  // Yes and No, question icon
inline constexpr unsigned kBoxForeground = 0x10000;
inline constexpr int kAnswerOK = 1;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// Shows a modal message box without owner window and blocks until it is
// dismissed; answers the button pressed. Windows: MessageBoxW with flags
// (kBoxForeground added). POSIX: "zenity", else "kdialog", when one is on
// PATH and DISPLAY or WAYLAND_DISPLAY is set; a question answers kAnswerYes
// or kAnswerNo, a notice kAnswerOK. An error when no box can be shown.
Result<int> messageBox(std::string_view title, std::string_view text, unsigned flags);

// --- Menus -----------------------------------------------------------------

// Lets the desktop notice a changed menu folder: "update-desktop-database"
// on that folder when the program exists (POSIX); nothing on Windows.
void refreshMenuCache(const std::string& menuFolder);

// --- Windows-only pieces (pure, tested everywhere) -----------------------

// The command line that starts the command interpreter at cmdPath with /C
// and text: the program quoted as an argument, then " /C " and text exactly
// as given, so the interpreter runs the text as written (quotes included)
// instead of reading it back through argument quoting.
inline std::string interpreterCommandLine(std::string_view cmdPath, std::string_view text) {
  return windowsQuoteArg(cmdPath) + " /C " + std::string(text);
}

#ifdef _WIN32
// --- Windows: shell links, registry, raw process starts ---------------------

// Makes or overwrites the shell link lnkPath pointing at target, with workDir
// as working directory and desc as description, through the shell's
// ShellLink object. Errors name the failing call and its HRESULT.
Status createShellLink(const std::string& lnkPath, const std::string& target, const std::string& workDir,
                       const std::string& desc);

// The system folder ("C:\Windows\System32").
Result<std::string> systemDir();

// Starts program with this exact command line (no quoting applied), its
// window hidden and without a console (CREATE_NO_WINDOW), in dir, and lets
// it go.
Status startHiddenRaw(const std::string& program, const std::string& commandLine, const std::string& dir);

// HKEY_CURRENT_USER keys, opened with full access.
class RegKey {
 public:
  static Result<RegKey> create(const std::string& subkey);  // opens or creates
  static Result<RegKey> open(const std::string& subkey);
  ~RegKey();
  RegKey(RegKey&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  RegKey& operator=(RegKey&&) = delete;
  RegKey(const RegKey&) = delete;

  Status setString(const std::string& name, const std::string& value);
  Status setDword(const std::string& name, uint32_t value);
  Result<std::string> getString(const std::string& name) const;
  Result<uint32_t> getDword(const std::string& name) const;

 private:
  explicit RegKey(void* h) : h_(h) {}
  void* h_ = nullptr;
};

// Deletes a HKEY_CURRENT_USER key that has no subkeys.
Status deleteRegKey(const std::string& subkey);
#endif

}  // namespace tarn::platform
