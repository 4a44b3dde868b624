// The launcher's life after its options are read: every long-lived object
// built in a fixed order and wired together, the control panel shown, and
// everything taken down again when the player quits or a signal arrives.
#pragma once
#include "app/options.h"

namespace tarn::app {

// Silences the QUIC transport's warning about a UDP receive buffer smaller
// than it asked for, for this process: on a desktop the player can do
// nothing about it, and the log is the player's.
void silenceReceiveBufferWarning();

// Builds, serves, waits, shuts down and ends the process: status 0 after a
// quit or a signal, status 1 at a fatal start-up line. Never returns.
[[noreturn]] void run(const Options& opts);

}  // namespace tarn::app
