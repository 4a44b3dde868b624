// Starting a Steam game and opening addresses with the system's handler.
// Both only start a process: they never wait for it or watch it, and the only
// error they report is a failure to start it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::launch {

// Starts Steam's game appID ("730", "1250"...) with the game's own arguments:
// through Steam's executable with -applaunch when Steam is found, else
// through the steam://rungameid/ address.
Status LaunchGame(std::string_view appID, const std::vector<std::string>& args);

// Opens url, unchanged, with its registered handler (the web browser).
Status OpenBrowser(std::string_view url);

}  // namespace tarn::launch
