#include "app/stopctx.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include <csignal>
#endif

namespace tarn::app {
namespace {

#ifdef _WIN32

std::stop_source* watched = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (!watched) return FALSE;
  watched->request_stop();
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this returns; the shutdown ends
      // it first, within its two seconds.
      Sleep(5000);
      return TRUE;
    default:
      return TRUE;
  }
}

#else

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

#endif

}  // namespace

void holdStopSignals() {
#ifndef _WIN32
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A signal ignored when the launcher was started (a shell's background
  // job ignores the interrupt) would be discarded, never reaching sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#endif
}

StopContext::StopContext() {
#ifdef _WIN32
  watched = &src_;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
  // The watcher sleeps in sigwait: it costs nothing until a signal comes.
  // Later signals (a second Ctrl-C while shutting down) are taken and
  // dropped; the shutdown is bounded anyway.
  std::thread([src = src_] () mutable {
    sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) src.request_stop();
    }
  }).detach();
#endif
}

void StopContext::wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, src_.get_token(), [] { return false; });
}

}  // namespace tarn::app
