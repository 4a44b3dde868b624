/*
 * Starts other programs with posix_spawn, either detached or with their standard output captured
 * up to a time limit. Both ways resolve the program through lookPath, then build spawn settings,
 * an argument vector and an environment, and hand all of them to one posix_spawn call. The vectors
 * hold bare pointers into the Command and a local string list, so those must stay alive and
 * unchanged until the spawn returns. Each started child is waited for, by a background thread or
 * by the caller's own loop.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/quote.h"
#include "platform/process.h"

extern char** environ;

namespace tarn::platform {
namespace {

using clock = std::chrono::steady_clock;

// Takes the error number as an argument because posix_spawn returns it instead of setting errno.
std::unexpected<Error> startFail(std::string_view program, int err) {
  return fail("start " + quote(program) + ": " + std::strerror(err));
}

// The regular-file test matters because a folder with search permission passes access with X_OK
// too.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Spawn settings shared by both ways of starting: signals the launcher
// ignores or blocks are put back to normal, and no descriptor of the
// launcher beyond the three standard ones reaches the child.
class SpawnSetup {
 public:
  explicit SpawnSetup(bool newSession) {
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A signal ignored here would stay ignored through exec, so each is reset to its default by
    // name.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGTTIN, SIGTTOU, SIGTSTP})
      sigaddset(&defaults, s);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A started game lives in a session of its own: the launcher's terminal
    // and its signals are not the game's.
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same spawn objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // File actions run in the order they were added, so call this after the redirections: the pipe
  // end that dup2 copies is normally numbered above 2 itself.
  void closeRest() { ::posix_spawn_file_actions_addclosefrom_np(&fa, 3); }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
};

std::vector<char*> argvOf(const Command& cmd) {
  std::vector<char*> argv;
  // The child sees the name as the command gave it, not the full path lookPath found.
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The child's environment: ours without the secrets, and then the
// command's own variables (kept in extra, which must outlive the result).
// The pointers into ours stay valid while nothing changes the environment,
// which the launcher does only at start-up, before any program is started.
std::vector<char*> childEnvironment(const Command& cmd, std::vector<std::string>& extra) {
  extra.clear();
  // All strings are in place before any pointer is taken below; growing the vector later could
  // move them and leave env dangling.
  for (const auto& [name, value] : cmd.env) extra.push_back(name + "=" + value);
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    // The "=" check keeps a shared prefix from matching: a command's LANG replaces "LANG=C" but
    // leaves "LANGUAGE=en" alone.
    for (const auto& [name, value] : cmd.env)
      replaced =
          replaced || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
    // Only inherited entries are filtered, so a secret named in cmd.env still reaches the child.
    if (!replaced && !secretEntry(entry, false)) env.push_back(*e);
  }
  for (auto& x : extra) env.push_back(x.data());
  env.push_back(nullptr);
  return env;
}

// Costs one sleeping thread per started program, until that program ends.
void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Waits for pid until deadline; true when it ended (and was reaped).
bool waitUntil(pid_t pid, clock::time_point deadline, int& status) {
  // The child is checked before the clock, so one that has already ended counts as ended even when
  // the deadline is past.
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours to wait for any more
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void forgetSecretVariables() {
  for (std::string_view name : secretVariables) ::unsetenv(std::string(name).c_str());
}

Result<std::string> lookPath(std::string_view program) {
  std::string name(program);
  if (name.empty()) return fail("start \"\": no program given");
  // A name with a slash is returned unchecked; if nothing is there, the spawn reports it.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  // With PATH "/usr/bin::bin:/opt" this tries /usr/bin and /opt, and skips the empty entry and
  // "bin".
  while (!dirs.empty()) {
    auto sep = dirs.find(':');
    std::string_view dir = dirs.substr(0, sep);
    dirs = sep == std::string_view::npos ? std::string_view() : dirs.substr(sep + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string full = std::string(dir) + "/" + name;
    if (executableFile(full)) return full;
  }
  return fail("start " + quote(program) + ": executable file not found in PATH");
}

Status startDetached(const Command& cmd) {
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());

  SpawnSetup s(true);
  ::posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&s.fa, 1, 2);
  s.closeRest();
  if (!cmd.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&s.fa, cmd.dir.c_str());
  auto argv = argvOf(cmd);
  std::vector<std::string> extra;
  auto env = childEnvironment(cmd, extra);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &s.fa, &s.attr, argv.data(), env.data());
  if (rc != 0) return startFail(cmd.program, rc);
  reapInBackground(pid);
  return {};
}

Result<Output> runOutput(const Command& cmd, std::chrono::milliseconds limit) {
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());

  int fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; the copy dup2 makes on
  // descriptor 1 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return startFail(cmd.program, errno);
  SpawnSetup s(false);
  ::posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&s.fa, fds[1], 1);
  ::posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  s.closeRest();
  auto argv = argvOf(cmd);
  std::vector<std::string> extra;
  auto env = childEnvironment(cmd, extra);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &s.fa, &s.attr, argv.data(), env.data());
  ::close(fds[1]);
  // Our copy of the write end is closed by now in either case; while it stayed open, the read loop
  // could not see the end of output.
  if (rc != 0) {
    ::close(fds[0]);
    return startFail(cmd.program, rc);
  }

  // One deadline covers both reading the output and waiting for the exit.
  auto deadline = clock::now() + limit;
  Output res;
  bool eof = false;
  char buf[4096];
  while (!eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // Capping the wait at a second keeps the value within int; a timeout just loops back to the
    // deadline check.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof = true;
      break;
    }
    // Output past maxOutput is read and dropped, so the child does not block on a full pipe. With
    // 1048000 bytes held and 4096 read, room is 576 and only those are kept; after that room is 0.
    size_t room = maxOutput - res.out.size();
    res.out.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  ::close(fds[0]);

  int status = 0;
  // A program may close its output and run on, so the end of output is not taken for its exit.
  // After a kill, the wait below collects the child.
  if (!waitUntil(pid, deadline, status)) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(
        "run " + quote(cmd.program) + ": still running after " + std::to_string(limit.count()) + " ms",
        ErrKind::deadline);
  }
  // Death by a signal is reported the way shells do it: SIGTERM, 15, gives 143.
  if (WIFEXITED(status))
    res.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    res.exitCode = 128 + WTERMSIG(status);
  return res;
}

}  // namespace tarn::platform
