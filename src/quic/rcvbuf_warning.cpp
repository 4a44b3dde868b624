/*
 * Words the warning from plain arguments; a wrapper adds the environment and logs it.
 */
#include "quic/rcvbuf_warning.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"

namespace tarn::quic {

std::optional<std::string> receiveBufferWarning(int want, int got, const char* switchValue) {
  if (got >= want) return std::nullopt;
  // Exact match: "1" or "TRUE" does not silence it.
  if (switchValue && std::strcmp(switchValue, "true") == 0) return std::nullopt;
  return fmt::format(
      "quic: the system granted a UDP receive buffer of {} KiB instead of {} KiB; "
      "bursts of packets may be lost",
      got / 1024, want / 1024);
}

void warnReceiveBuffer(int want, int got) {
  auto text = receiveBufferWarning(want, got, std::getenv(kNoReceiveBufferWarning));
  if (!text) return;
  // Calls with nothing to warn about return above, so they don't use up the single log.
  static std::once_flag once;
  std::call_once(once, [&] { logf("{}", *text); });
}

}  // namespace tarn::quic
