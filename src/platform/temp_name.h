// Names of temporary files beside the file they replace, the same on both
// systems.
#pragma once

#include <string>

namespace tarn::platform {

// 12 random characters from [a-z0-9]: another writer at the same path gets
// another name.
std::string randomSuffix();

}  // namespace tarn::platform
