// "/launcher/access.json": the signed DEV access document. The development
// player (the one "/launcher/login" signs in by default) is granted some of
// the DEV servers of the built-in table, so the panel's DEV tiles can be
// seen without the community's portal; another identity holds the rest.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devsign.h"
#include "proto/document.h"
#include "routes.h"

namespace tarn::portal {

Reply accessDocument(const Request&, State&) {
  const Seed* seed = tokenSeed();
  if (!seed) return Reply::text(500, "no development token key");
  using Ids = std::optional<std::vector<std::string>>;
  const std::string dev(devPlayerSid);
  const std::string other = "76561190000000002";

  proto::Access doc;
  doc.Servers = std::map<std::string, Ids>{
      {"dev", Ids{{dev}}},       {"csdev", Ids{{dev, other}}}, {"rustdev", Ids{{dev}}},
      {"7d2ddev", Ids{{other}}}, {"vanilladev", Ids{{other}}},
  };
  doc.Iat =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return Reply::json(signDocument(doc.signingInput(), *seed));
}

}  // namespace tarn::portal
