#include "client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace tarn::relaybench {

ClientProcess::ClientProcess(const std::vector<std::string>& args) {
  int fds[2];
  if (args.empty() || pipe2(fds, O_CLOEXEC) != 0) {
    error = "cannot start a client";
    return;
  }
  std::vector<std::string> all = args;
  // Built before the fork: the child of a threaded process may only make
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A bench that dies leaves no client behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  const int out = fds[0];
  if (pid_ < 0) {
    error = "fork failed";
    close(out);
    return;
  }
  // Generous: the machine may be busy, and a leg takes a handshake.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string buf;
  while (port == 0 && std::chrono::steady_clock::now() < until) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char tmp[256];
    ssize_t n = read(out, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, size_t(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      if (buf.starts_with("port ")) port = std::atoi(buf.c_str() + 5);
    }
  }
  close(out);
  if (port <= 0) error = args[0] + " printed no port (its messages are on stderr)";
}

ClientProcess::~ClientProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(100000);
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace tarn::relaybench
