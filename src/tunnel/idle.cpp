// Game traffic stamps activity; each leg's watchdog (leg.cpp) drops the leg
// once it is both quiet and past its grace period.
#include "base/common.h"

#include "tunnel/idle.h"
#include "tunnel/tunnel.h"

namespace tarn::tunnel {

void Tunnel::stampActivity() { figures_.lastActivity.store(steadyNanos(), std::memory_order_relaxed); }

}  // namespace tarn::tunnel
