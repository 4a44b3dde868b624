// The development front and portal that the end-to-end suites run a
// launcher against: one of each, each its own process on loopback, the
// portal naming the front in its signed discovery document.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "e2e/support.h"

namespace tarn::e2e {

struct DevServices {
  std::unique_ptr<Child> front, portal;
  std::string portalAddr, knockPort, frontAddr, frontPin;
  TempDir dir;

  // Starts both, the front with frontArgs added; throws when either does
  // not come up.
  explicit DevServices(const std::vector<std::string>& frontArgs = {});

  // What the front writes down of each connection (its --record file).
  fs::path record() const { return dir.path / "front.jsonl"; }
  std::string url(const std::string& path) const { return "http://" + portalAddr + path; }
  // The launcher's environment for these services: every portal address,
  // and the front's knock port.
  EnvChanges env() const;
};

}  // namespace tarn::e2e
