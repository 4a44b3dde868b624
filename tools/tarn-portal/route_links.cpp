// "/launcher/links.json": the quick-access links feed.
#include "routes.h"

namespace tarn::portal {

Reply linksDocument(const Request&, State& st) {
  if (st.opts.linksFile.empty()) return Reply::json(devLinksDocument());
  std::string body;
  if (!readFile(st.opts.linksFile, body)) return Reply::text(404, "no links document");
  return Reply::json(std::move(body));
}

}  // namespace tarn::portal
