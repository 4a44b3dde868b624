// Finding the installed WebView2 runtime (the Evergreen runtime) and loading
// its entry point, without the SDK's loader library.
#pragma once
#include <string>

#include "window/win32/webview2.h"

namespace tarn::window::win32 {

struct Runtime {
  std::wstring version;  // e.g. "120.0.2210.91"
  std::wstring dll;      // its EmbeddedBrowserWebView.dll
};

// The installed runtime, or nothing (an empty version) when there is none.
Runtime findRuntime();

// The runtime's environment entry point, loaded on first use and kept for
// the life of the process; nothing when it cannot be loaded.
webview2::CreateEnvironmentInternal environmentEntry();

}  // namespace tarn::window::win32
