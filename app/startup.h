// The launcher's life after its options are read: every long-lived object
// built in a fixed order and wired together, the control panel shown, and
// everything taken down again when the player quits or a signal arrives.
#pragma once
#include "app/options.h"

namespace tarn::app {

// The process-environment switch our QUIC transport reads before warning
// that the system granted a smaller UDP receive buffer than it asked for.
// "true" silences the warning: on a desktop the player can do nothing
// about it, and the log is the player's.
inline constexpr const char* QuicNoRcvbufWarning = "TARN_QUIC_NO_RCVBUF_WARNING";

// Sets QuicNoRcvbufWarning to "true" for this process.
void silenceReceiveBufferWarning();

// Builds, serves, waits, shuts down and ends the process: status 0 after a
// quit or a signal, status 1 at a fatal start-up line. Never returns.
[[noreturn]] void run(const Options& opts);

}  // namespace tarn::app
