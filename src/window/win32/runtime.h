// Finding the installed WebView2 runtime (the Evergreen runtime, or the
// one the environment names) and loading its entry point, without the
// SDK's loader library.
#pragma once
#include <string>

#include "window/win32/webview2.h"

namespace tarn::window::win32 {

struct Runtime {
  std::wstring version;  // e.g. "120.0.2210.91"; empty: none usable
  std::wstring dll;      // its EmbeddedBrowserWebView.dll
};

// The runtime to use, looked up once; a runtime that is named but
// unusable is logged then, once.
const Runtime& findRuntime();

// The web view's data folder: WEBVIEW2_USER_DATA_FOLDER when set, else
// fallback.
std::wstring userDataFolder(const std::wstring& fallback);

// The runtime's environment entry point, loaded on first use and kept for
// the life of the process; nothing when it cannot be loaded, with why
// (and the HRESULT) in why.
webview2::CreateEnvironmentInternal environmentEntry(std::string& why);

}  // namespace tarn::window::win32
