/*
 * Reports empty proxy settings and answers every auto-configuration request with an error, without
 * any lookup.
 */
#include "platform/proxy.h"

namespace tarn::platform {

ProxySettings userProxySettings() { return {}; }

Result<std::string> autoConfigProxy(const ProxySettings&, const std::string&, std::chrono::milliseconds) {
  return fail("proxy auto-configuration: not kept by this system");
}

}  // namespace tarn::platform
