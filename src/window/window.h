// The native window: the control panel's page in a frameless window of its
// own instead of a browser tab. The page draws its own title bar; its
// minimise, close and drag gestures come back as control-panel requests that
// act on the window through the shared Controls.
//
// Windows hosts the page in a Microsoft Edge WebView2 control (the installed
// Evergreen runtime); Linux in WebKitGTK. Both run their loop on the thread
// that calls Run, which must be the process's main thread.
#pragma once
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "window/controls.h"

namespace tarn::window {

// How to open the window.
struct Options {
  std::string URL;    // the page to show
  std::string Title;  // window title
  int Width = 0;      // outer size in pixels
  int Height = 0;
  int MinW = 0;  // minimum size when resizable; 0 = none
  int MinH = 0;
  bool Fixed = false;   // cannot be resized or maximised
  unsigned IconID = 0;  // icon group in the program's own resources (Windows)
  std::string DataDir;  // the web view's data folder; empty = the host's default

  bool operator==(const Options&) const = default;
};

// Run's answer when no window could be made (followed by ": " and the
// reason, with the runtime's HRESULT, when there is one).
inline constexpr std::string_view kCreateFailed = "webview2: window creation failed";

// Whether a window can be shown here: on Windows an installed WebView2
// runtime with a non-empty version, on Linux a display GTK can open.
// Call it on the thread that will call Run.
bool Available();

// Shows the window and blocks on its loop until the window is closed or stop
// fires (also when it fired before the call). ctl, when given, holds the
// live window's operations while the loop runs and is empty again on return.
// Only a window that could not be made is an error (kCreateFailed).
Status Run(std::stop_token stop, Controls* ctl, const Options& o);

// The address the window navigates to: url with the "native=1" query
// parameter that makes the page show its own title bar.
std::string navigationURL(std::string_view url);

}  // namespace tarn::window
