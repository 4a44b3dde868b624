// The pure pieces of launching, kept apart so every platform tests them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarn::launch {

// Percent-encoding of one address path segment: ASCII letters and digits,
// "-_.~" and "$&+:=@" stay; every other byte becomes %XX (upper-case hex).
std::string escapeSegment(std::string_view s);

// "steam://rungameid/" + appID + "//" + the arguments joined by single
// spaces and escaped as one segment; the "//" stays when there are none.
std::string rungameAddress(std::string_view appID, const std::vector<std::string>& args);

// Windows path cleaning as a path join does it: separators collapsed, "."
// elements dropped, ".." resolved lexically, no trailing separator.
std::string cleanWindowsPath(std::string_view path);
std::string joinWindowsPath(std::string_view dir, std::string_view name);

// Steam's executable from the output of
// reg query HKCU\Software\Valve\Steam /v SteamPath: the first line with a
// non-empty REG_SZ value, its slashes turned into backslashes, joined with
// "steam.exe". Empty when no line has one.
std::string steamFromRegQuery(std::string_view output);

// The full path of Steam's executable for the current user, or empty.
std::string steamPath();

}  // namespace tarn::launch
