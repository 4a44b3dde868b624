#include "app/views.h"

#include <string>

#include "proto/table.h"

namespace tarn::app {

ServerPlan planServers(int64_t localbase) {
  const proto::FlowMap& m = proto::Baked();
  proto::PortPlan ports = proto::LocalPortPlan(m, localbase);
  ServerPlan plan;
  plan.localPorts = std::move(ports.byFlow);
  const auto& rows = m.Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    plan.views.push_back(status::ServerView{
        .Name = rows[i].Name,
        .Label = rows[i].Label,
        .Project = std::string(proto::ProjectKey(rows[i].Name)),
        .Public = rows[i].Public,
        .LocalGame = ports.rows[i].Game,
        .LocalQry = ports.rows[i].Query,
    });
  }
  return plan;
}

}  // namespace tarn::app
