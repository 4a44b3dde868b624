// The warning about a UDP receive buffer smaller than asked for: bursts of
// packets beyond it are dropped by the system before we see them. A process
// may silence it through its environment (a desktop program whose player can
// do nothing about the system's limit does).
#pragma once
#include <optional>
#include <string>

namespace tarn::quic {

// "true" in this variable silences the warning.
inline constexpr const char* kNoReceiveBufferWarning = "TARN_QUIC_NO_RCVBUF_WARNING";

// The warning's text for a buffer of got bytes where want were asked for;
// nothing when got is enough or switch (the variable's value, if set) is "true".
std::optional<std::string> receiveBufferWarning(int want, int got, const char* switchValue);

// Logs the warning at most once per process, reading the variable now.
void warnReceiveBuffer(int want, int got);

}  // namespace tarn::quic
