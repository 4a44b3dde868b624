// The current user's proxy settings as the system keeps them, and the
// per-address answer of an auto-config script. Windows keeps them in the
// user's Internet settings (Settings > Network > Proxy, or company policy)
// and its WinHTTP runs the scripts; elsewhere programs read the proxy
// environment variables themselves, so this side has nothing to say.
#pragma once
#include <chrono>
#include <string>

#include "base/error.h"

namespace tarn::platform {

struct ProxySettings {
  bool autoDetect = false;    // find a script on the network (WPAD)
  std::string autoConfigURL;  // the script's address
  std::string proxy;          // "host:port" or "http=host:port;https=host:port"
  std::string bypass;         // "*.corp.example;<local>"

  bool any() const { return autoDetect || !autoConfigURL.empty() || !proxy.empty(); }
};

// The settings read now; none where the system keeps none.
ProxySettings userProxySettings();

// The proxies that automatic detection (when s.autoDetect) or else the
// script at s.autoConfigURL names for url, in their order ("host:port;
// host:port"); empty for a direct connection. Blocks while the script is
// found, fetched and run; limit bounds each network step. An error when
// neither gives an answer.
Result<std::string> autoConfigProxy(const ProxySettings& s, const std::string& url,
                                    std::chrono::milliseconds limit);

}  // namespace tarn::platform
