// The signals reach a handler that only writes one byte to a pipe; a
// watcher thread reads the pipe and does the rest. Unlike a blocked mask and
// sigwait, this holds whichever thread the kernel picks for the signal,
// including threads a library started before main.
#include "platform/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarn::platform {
namespace {

int pipeFds[2] = {-1, -1};

void onSignal(int) {
  const int saved = errno;
  const char b = 1;
  // A full pipe already holds a request: dropping this one loses nothing.
  [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &b, 1);
  errno = saved;
}

}  // namespace

void holdStopRequests() {
  if (pipeFds[0] >= 0) return;
  if (::pipe(pipeFds) != 0) return;
  for (int fd : pipeFds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Also replaces an ignored disposition: a shell's background job starts
  // with the interrupt ignored.
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void watchStopRequests(std::function<void()> onStop) {
  holdStopRequests();
  // The watcher sleeps in read: it costs nothing until a signal comes.
  std::thread([onStop = std::move(onStop)] {
    for (;;) {
      char b;
      ssize_t n = ::read(pipeFds[0], &b, 1);
      if (n == 1) {
        onStop();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
}

void exitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tarn::platform
