/*
 * Starts the front and portal programs for the end-to-end tests and builds the environment that
 * points a launcher at them. The front must come first, because the portal is started with the
 * address and pin the front prints.
 */
#include "e2e/dev_services.h"
#include "support/build_paths.h"

#include <stdexcept>

namespace tarn::e2e {

DevServices::DevServices(const std::vector<std::string>& frontArgs) {
  std::vector<std::string> argv = {tarn::build::frontExe(), "--record", record().string()};
  argv.insert(argv.end(), frontArgs.begin(), frontArgs.end());
  front = std::make_unique<Child>(argv, EnvChanges{}, true);
  auto pin = front->line("pin "), listen = front->line("listen "), knock = front->line("knock ");
  if (!pin || !listen || !knock) throw std::runtime_error("tarn-front did not start");
  // Takes what follows the last colon, so colons inside an IPv6 host do no harm; text without a
  // colon is kept whole, as npos + 1 is 0.
  knockPort = knock->substr(knock->rfind(':') + 1);
  frontAddr = *listen;
  frontPin = *pin;
  portal = std::make_unique<Child>(
      std::vector<std::string>{tarn::build::portalExe(), "--front", *listen, "--front-pin", *pin},
      EnvChanges{}, true);
  auto at = portal->line("listen ");
  if (!at) throw std::runtime_error("tarn-portal did not start");
  portalAddr = *at;
}

EnvChanges DevServices::env() const {
  return {
      {"TARN_DISCOVERY_AUTH", url("/launcher/discovery.json")},
      {"TARN_STATUS_URL", url("/launcher/status.json")},
      {"TARN_LINKS_URL", url("/launcher/links.json")},
      {"TARN_ACCESS_URL", url("/launcher/access.json")},
      {"TARN_KNOCK_PORT", knockPort},
  };
}

}  // namespace tarn::e2e
