#include "routes.h"

namespace tarn::portal {

const std::vector<Route>& routeTable() {
  static const std::vector<Route> table = {
      {"/launcher/status.json", statusDocument},
      {"/launcher/links.json", linksDocument},
      {"/launcher/login", launcherLogin},
      {"/launcher/discovery.json", discoveryDocument},
      {"/launcher/access.json", accessDocument},
      {"/launcher/release.json", releaseDocument},
      {"/launcher/artifact", releaseArtifact},
      {"/_test/release", testRelease},
      {"/_test/set", testSet},
      {"/_test/reset", testReset},
      {"/_test/hits", testHits},
  };
  return table;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  if (!r.body.ends_with('\n')) r.body += '\n';
  return r;
}

Reply Reply::json(std::string body) {
  Reply r;
  r.contentType = "application/json";
  r.body = std::move(body);
  return r;
}

}  // namespace tarn::portal
