// The words a player sees after a failed leg, chosen from the error that
// ended it.
#pragma once
#include "base/common.h"

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::tunnel {

inline constexpr std::string_view kNoFront = "no front available";

inline constexpr std::string_view kHintNoFront =
    "cannot fetch server list (internet down or discovery blocked), retrying\u2026";
inline constexpr std::string_view kHintVersion =
    "server refused this launcher version - please re-download it from the official link";
inline constexpr std::string_view kHintFirewall =
    "cannot reach the tunnel server (UDP may be blocked by a firewall), retrying\u2026";
inline constexpr std::string_view kHintLost = "connection lost, reconnecting\u2026";

// The leg's path went silent: the connection moved to a new local port; the
// leg was given up and a new one is dialled at once.
inline constexpr std::string_view kPathMoved = "network path silent - moved to a new local port";
inline constexpr std::string_view kHintPathSilent = "network path silent - reconnecting\u2026";

// What WaitConnected answers when it times out before any leg failed.
inline constexpr std::string_view kStillConnecting = "still connecting - try again in a moment";

// A leg attempt found no front address anywhere.
Error errNoFront();

// Whether e is errNoFront or wraps it.
bool isNoFront(const Error& e);

std::string failureHint(const Error& e);

}  // namespace tarn::tunnel
