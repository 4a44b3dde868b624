// The knock datagram: one plain UDP datagram sent to a front's knock port
// before dialling it, "TARNK1 <token> <unix seconds>".
#pragma once
#include "base/common.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarn::knock {

// The largest knock datagram a front accepts.
inline constexpr size_t MaxPacket = 512;
// How far the stamped time may lie from the front's clock.
inline constexpr std::chrono::seconds Window{60};

// The knock datagram for token at now. Neither limit above is checked here:
// the front enforces them.
std::vector<uint8_t> Pack(std::string_view token, std::chrono::system_clock::time_point now);

}  // namespace tarn::knock
