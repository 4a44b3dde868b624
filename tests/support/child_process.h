// Child programs that tests and benchmarks start (the development front, a
// relay client): standard output on a pipe whose start lines the caller
// reads, and a child that dies with its parent, so a run that crashes leaves
// nothing behind.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarn::testing_support {

struct Child {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output
  std::string error;
};

// Starts argv[0] with argv.
inline Child startChild(std::vector<std::string> argv) {
  Child c;
  int fds[2];
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
    c.error = "cannot start a child";
    return c;
  }
  // Built before the fork: the child of a threaded process may only make
  // async-signal-safe calls.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  c.pid = fork();
  if (c.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  if (c.pid < 0) {
    c.error = "fork failed";
    close(fds[0]);
    return c;
  }
  c.out = fds[0];
  return c;
}

// Hands each line the child prints to take until take answers true, the
// child closes its output or limit passes; then closes the pipe.
inline void readStartLines(Child& c, std::chrono::seconds limit,
                           const std::function<bool(const std::string&)>& take) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string buf;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until) {
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char tmp[512];
    ssize_t n = read(c.out, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    for (size_t nl; !done && (nl = buf.find('\n')) != std::string::npos;) {
      done = take(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  close(c.out);
  c.out = -1;
}

// Asks the child to end (a few seconds to close its connections), then
// makes sure.
inline void stopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    usleep(100000);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace tarn::testing_support
