#include "platform/descriptors.h"

namespace tarn::platform {

// Sockets and files are kernel handles, limited only by memory.
void raiseDescriptorLimit() {}

std::optional<uint64_t> descriptorLimit() { return std::nullopt; }

}  // namespace tarn::platform
