// Self-install and hand-off: on every start (unless -portable) the launcher
// makes sure the copy the player uses is the one in the per-user
// installation folder, installing itself there or handing over to an
// installed copy, and completes a self-update started with -update. Another
// launcher is recognised by its control panel answering on 127.0.0.1:7779.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::app {

// true: this process must end now (another copy was started, the player
// declined, or another launcher is running); false: run in place. token:
// the relay token given to this copy (-token, else TARN_TOKEN), handed on.
bool maybeSelfInstall(bool portable, bool fromUpdate, const std::string& token);

// The installation folder, or "" when the per-user program folder cannot be
// named (no LOCALAPPDATA on Windows, no XDG_DATA_HOME or HOME elsewhere).
std::string installDir();

// dir's "version.txt" with white space trimmed at both ends; "" when it
// cannot be read.
std::string installedVersion(const std::string& dir);

// Copies self into place as target (through target + ".new", keeping the
// replaced copy as target + ".old" until the new one is in place), writes
// "version.txt", then makes the shortcuts and the uninstall entry, whose
// failures are logged and do not fail the install.
Status installSelf(const std::string& self, const std::string& dir, const std::string& target);

// Starts target with this process's own arguments, in target's folder; a
// relay token goes in its environment (TARN_TOKEN), never on its command
// line.
bool launchInstalled(const std::string& target, const std::string& token);

// A modal box titled "TARN Launcher"; answers the button pressed. When no
// box can be shown the text goes to the log and standard error, and a
// question answers No: nothing changes without the player's yes.
int messageBox(std::string_view text, unsigned flags);

// --- The control panel of a running launcher (always 127.0.0.1:7779) --------

struct RunningPanel {
  std::string version;  // "unknown" when it answered without one
  bool running = false;
};
RunningPanel runningPanelVersion();

// Asks the player, then asks the running launcher to close; true once it
// is gone.
bool confirmAndStopRunning(const std::string& running);

// true once the panel's port refuses connections; false when d passed first.
bool waitPanelGone(std::chrono::milliseconds d);

// POST "/win/close", marked as the launcher's own, with the short limit;
// true when anything answered.
bool requestPanelClose();

}  // namespace tarn::app
