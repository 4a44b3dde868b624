// How many files and sockets this process may hold open at once.
#pragma once
#include <cstdint>
#include <optional>

namespace tarn::platform {

// Raises the soft limit on open descriptors to the hard limit, so the
// default (often 1024) does not cap the game's connections and the panel's.
// A failure leaves the limit as it was: there is nothing else to do. On
// Windows sockets are kernel handles with no per-process count to raise,
// and the C runtime's own cap (_setmaxstdio) covers only its file streams,
// of which the launcher opens a handful: nothing is done there.
void raiseDescriptorLimit();

// The current soft limit on open descriptors; none when there is no limit
// (Windows, or an unlimited one).
std::optional<uint64_t> descriptorLimit();

}  // namespace tarn::platform
