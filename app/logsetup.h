// The per-user data folder and the log file in it.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::app {

// The data folder's name inside the per-user configuration folder.
inline constexpr std::string_view kDataFolder = "tarn-launcher";

// The data folder's path (not created here), or why it cannot be determined.
Result<std::string> dataDir();

// "relay.token" in the data folder; empty when there is no data folder.
std::string defaultTokenFile();

// "webview2" in the data folder; empty when there is no data folder.
std::string webviewDataDir();

// "release.newest" in the data folder, the newest release version ever
// verified (update::Checker); empty when there is no data folder.
std::string releaseNewestFile();

// Points the process-wide logger at "launcher.log" in the data folder, after
// keeping the previous start's log as "launcher.log.old". The folder is made
// (or narrowed to) owner-only, the log readable by its owner alone. Any failure leaves
// the logger where it was (standard error at start-up), silently: there is
// nowhere to report it.
void setupLogging();

}  // namespace tarn::app
