// Which WebView2 runtime the native window uses, by the rules of Microsoft's
// own loader: a runtime folder named in the environment, else the installed
// channels in order (stable first, or the reverse when preferred), each
// machine-wide before per-user, and never one older than the oldest runtime
// the loader supports. These rules need no system; the Windows side reads
// the registry and the folders they point at.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::window {

// Older runtimes lack what the loader's callers rely on.
inline constexpr std::string_view kMinRuntimeVersion = "86.0.616.0";

enum class Channel { stable, beta, dev, canary };

// The channel's key under EdgeUpdate\ClientState: the WebView2 runtime for
// stable, the Edge browser of that channel for the others.
std::string_view channelClientId(Channel c);

// Stable, Beta, Dev, Canary; Canary first when the preference is "1".
std::vector<Channel> channelOrder(std::string_view preference);

// "120.0.2210.91" as its numbers (at most four; missing ones are 0);
// nothing for anything else.
std::optional<std::vector<uint32_t>> parseRuntimeVersion(std::string_view v);

// At least kMinRuntimeVersion.
bool runtimeRecentEnough(std::string_view version);

// The environment variables the loader honours.
struct RuntimeOverrides {
  std::string browserFolder;      // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: this runtime only
  std::string userDataFolder;     // WEBVIEW2_USER_DATA_FOLDER: the web view's data
  std::string channelPreference;  // WEBVIEW2_RELEASE_CHANNEL_PREFERENCE: "1" = Canary first
};
RuntimeOverrides runtimeOverrides(const std::function<std::string(const char* name)>& env);

// A runtime that the registry or the environment names.
struct RuntimeCandidate {
  std::string folder;
  std::string version;    // empty when unknown
  bool hasEntry = false;  // its EmbeddedBrowserWebView.dll is there
};

// The first usable candidate, or why none is: the problem of the first
// one (empty when there is none at all: no runtime installed).
struct RuntimeChoice {
  std::optional<std::size_t> chosen;
  std::string problem;
};
RuntimeChoice chooseRuntime(const std::vector<RuntimeCandidate>& found);

}  // namespace tarn::window
