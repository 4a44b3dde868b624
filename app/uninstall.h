// Removing the installed launcher for this user (-uninstall): its shortcuts,
// its uninstall entry and its installation folder. The per-user data folder
// (settings, sign-in, logs, web-view data) stays.
#pragma once

namespace tarn::app {

// Asks first; blocks while its question and closing notice are open.
void runUninstall();

}  // namespace tarn::app
