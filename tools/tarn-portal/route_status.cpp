// "/launcher/status.json": the server status feed.
#include "routes.h"

namespace tarn::portal {

Reply statusDocument(const Request&, State& st) {
  if (st.opts.statusFile.empty()) return Reply::json(devStatusDocument(std::chrono::system_clock::now()));
  std::string body;
  if (!readFile(st.opts.statusFile, body)) return Reply::text(404, "no status document");
  return Reply::json(std::move(body));
}

}  // namespace tarn::portal
