// Percent-encoding as URLs and forms use it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarn::ui {

// Decodes %XX escapes (and "+" as a space when plusIsSpace); nullopt when an
// escape is malformed.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// The first value of key in a query or form body ("a=1&b=2"); "" when absent.
// Pairs with malformed escapes are skipped, as if they were not there.
std::string queryValue(std::string_view query, std::string_view key);

// Escapes s for use as a query value: letters, digits and "-_.~" stay, a
// space becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view s);

}  // namespace tarn::ui
