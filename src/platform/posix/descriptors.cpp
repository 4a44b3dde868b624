/*
 * Raises and reports this process's RLIMIT_NOFILE soft limit.
 */
#include "platform/descriptors.h"

#include <sys/resource.h>

namespace tarn::platform {

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  // The soft limit may go up to the hard limit without privileges; the hard limit is passed back
  // unchanged.
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<uint64_t> descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace tarn::platform
