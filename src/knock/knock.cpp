#include "knock/knock.h"

#include <fmt/format.h>

namespace tarn::knock {

std::vector<uint8_t> Pack(std::string_view token, std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<uint8_t> out;
  fmt::format_to(std::back_inserter(out), "TARNK1 {} {}", token, secs);
  return out;
}

}  // namespace tarn::knock
