/*
 * Provides the POSIX side of the desktop calls with system calls, environment variables and small
 * external programs. Folder lookups answer an empty string when nothing usable is found, while
 * file operations and dialogs return errors. Every external program goes through runOutput with a
 * time limit, so a hanging helper cannot block its caller forever. copyFile and ownArguments both
 * read through readFileText, and desktopDir relies on sameFile to recognise the home folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/posix/io.h"

namespace tarn::platform {
namespace {

// Unset and empty variables look the same to callers.
std::string env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

using posix::isDir;
using posix::sysFail;
using posix::writeAll;

// Owns one descriptor, so each return path in readFileText closes it. Copying is forbidden because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Where a dialog program can show its box: a display must be named.
bool haveDisplay() { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

// A message box blocks until the player answers; a day is "forever" here.
constexpr std::chrono::hours dialogLimit{24};

}  // namespace

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return sysFail("readlink", "/proc/self/exe", errno);
  // readlink cuts a long target without reporting it, so a completely filled buffer is treated as
  // too long.
  if (static_cast<size_t>(n) >= buf.size()) return fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> packageFileList(std::string_view package) {
  // dpkg's own query program, never one found on PATH; its database's
  // layout is dpkg's business.
  auto out = runOutput(Command{.program = "/usr/bin/dpkg-query", .args = {"-L", std::string(package)}},
                       std::chrono::seconds(10));
  if (!out) return fail(out.error());
  // The command ran but reported failure, which is taken to mean that the package is not
  // installed.
  if (out->exitCode != 0) return fail("dpkg-query: " + std::string(package) + " is not installed");
  return std::move(out->out);
}

std::string localDataHome() {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and falls back to
  // $HOME, as does an empty one.
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env("HOME");
  if (home.empty()) return "";
  return joinPath(joinPath(home, ".local"), "share");
}

std::string homeDir() { return env("HOME"); }

std::string menuDir() {
  std::string base = localDataHome();
  return base.empty() ? "" : joinPath(base, "applications");
}

std::string desktopDir() {
  auto out = runOutput(Command{.program = "xdg-user-dir", .args = {"DESKTOP"}}, std::chrono::seconds(10));
  if (!out || out->exitCode != 0) return "";
  std::string dir = out->out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  // With no desktop configured the command may name the home folder itself;
  // a launcher file does not belong there.
  if (dir.empty() || dir.front() != '/' || !isDir(dir)) return "";
  std::string home = homeDir();
  // Comparing by sameFile also catches a desktop path that reaches the home folder through a
  // symbolic link.
  if (!home.empty() && sameFile(dir, home)) return "";
  return dir;
}

// Equal texts settle it without touching the disk, even for paths that do not exist. Otherwise
// both must exist and share device and inode; stat follows links, so a link equals its target.
bool sameFile(const std::string& a, const std::string& b) {
  if (samePath(a, b, PathRules::posix)) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  return static_cast<uint64_t>(st.st_size);
}

// Reads until end of file or max bytes; a longer file is cut without an error. Size is not asked
// for first because files under /proc, such as the one ownArguments reads, report 0.
Result<std::string> readFileText(const std::string& path, std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysFail("open", path, errno);
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    // The last read is trimmed to the room left: with max 10000, the first asks for 8192 bytes
    // and, if that is filled, the next for 1808.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return sysFail("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status copyFile(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return sysFail("open", src, errno);
  auto bytes = readFileText(src, kMaxCopy);
  // Returning before writeFileAtomic is called leaves dst untouched when the source cannot be
  // read.
  if (!bytes) return fail(bytes.error());
  return writeFileAtomic(dst, *bytes, (st.st_mode & S_IXUSR) ? FileMode::program : FileMode::readable);
}

Status removeTree(const std::string& path) {
  // remove_all reports no error for an empty path, so it is refused here. A path that does not
  // exist does count as removed.
  if (path.empty()) return fail("remove: empty path");
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail("remove " + path + ": " + ec.message());
  return {};
}

// Each argument in cmdline ends with a zero byte: "tarn\0-a\0\0" gives "-a" and one empty
// argument, the program name being skipped. If the file cannot be read, the list is empty.
std::vector<std::string> ownArguments() {
  auto all = readFileText("/proc/self/cmdline", 1 << 20);
  std::vector<std::string> out;
  if (!all) return out;
  std::string_view rest = *all;
  bool first = true;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    if (!first) out.emplace_back(rest.substr(0, end));
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

Result<int> messageBox(std::string_view title, std::string_view text, unsigned flags) {
  if (!haveDisplay()) return fail("message box: no display (DISPLAY and WAYLAND_DISPLAY are unset)");
  // The low four bits select the buttons: kBoxQuestion, 36 or 0x24, leaves 4, while kBoxNotice, 64
  // or 0x40, leaves 0. kBoxForeground lies above them and changes nothing.
  const bool question = (flags & 0xF) == 4;  // MB_YESNO
  Command cmd;
  if (lookPath("zenity")) {
    // No markup: the text is shown as written, whatever it holds.
    cmd = Command{.program = "zenity",
                  .args = {question ? "--question" : "--info", "--title=" + std::string(title),
                           "--text=" + std::string(text), "--no-markup", "--no-wrap"}};
  } else if (lookPath("kdialog")) {
    cmd = Command{
        .program = "kdialog",
        .args = {"--title", std::string(title), question ? "--yesno" : "--msgbox", std::string(text)}};
  } else {
    return fail("message box: neither zenity nor kdialog found in PATH");
  }
  auto out = runOutput(cmd, dialogLimit);
  if (!out) return fail(out.error());
  // A notice has one answer, so the exit code does not matter, even when the box was closed
  // without pressing OK.
  if (!question) return kAnswerOK;
  // Any non-zero exit is No, so closing the question never counts as consent.
  return out->exitCode == 0 ? kAnswerYes : kAnswerNo;
}

void refreshMenuCache(const std::string& menuFolder) {
  // The refresh is optional: a missing program is skipped and a failed run is ignored.
  if (menuFolder.empty() || !lookPath("update-desktop-database")) return;
  (void)runOutput(Command{.program = "update-desktop-database", .args = {menuFolder}},
                  std::chrono::seconds(30));
}

}  // namespace tarn::platform
