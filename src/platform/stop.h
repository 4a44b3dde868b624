// Requests from outside to end the launcher gracefully: the interrupt and
// termination signals on POSIX; on Windows the console's control events and
// the messages a window-subsystem program gets instead of signals (WM_CLOSE
// from "taskkill" without /F, and the end of the session).
#pragma once
#include <functional>

namespace tarn::platform {

// Takes over the stop requests for the watcher below. Must run first in
// main: a request that arrives before the watcher starts waits for it. The
// programs the launcher starts get the default handling back (exec resets
// it). Nothing to do on Windows.
void holdStopRequests();

// Calls onStop, from a thread of its own, on every stop request from now on.
// One watcher per process. On Windows, the end of the session waits (at most
// a few seconds) after onStop, since Windows ends the process as soon as the
// notification returns: the launcher's shutdown ends it first.
void watchStopRequests(std::function<void()> onStop);

// Ends the process at once with status code, after flushing the C streams,
// without running anything at exit and without waiting for other threads
// (on Windows, without the libraries' detach notifications either, which a
// thread still inside a library call can hold up).
[[noreturn]] void exitNow(int code);

}  // namespace tarn::platform
