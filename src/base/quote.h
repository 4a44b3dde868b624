#pragma once
#include <string>
#include <string_view>

namespace tarn {

// quote renders s in double quotes with backslash escapes for quotes,
// backslashes and non-printable characters (the "%q" of our messages).
std::string quote(std::string_view s);

}  // namespace tarn
