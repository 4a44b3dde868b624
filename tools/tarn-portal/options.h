// Command-line options of the development portal.
#pragma once
#include <string>
#include <vector>

#include "base/error.h"
#include "portal.h"

namespace tarn::portal {

// Reads GNU-style long options ("--name value" or "--name=value").
Result<Options> parseOptions(const std::vector<std::string>& args);

extern const char* const helpText;

}  // namespace tarn::portal
