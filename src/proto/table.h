// The built-in server table and the one-byte flow ids every front assigns the
// same way: the table only ever grows at its end, the first three rows keep
// their legacy layout, and no more than 256 flow ids exist.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::proto {

struct Server {
  std::string Name;   // unique, non-empty identity
  std::string UUID;   // 8 lower-case hex digits, distinct per row
  int64_t Game = 0;   // game port
  int64_t Query = 0;  // query port
  std::string Label;  // display name
  bool Public = false;

  bool operator==(const Server&) const = default;
};

// The built-in table, 14 rows. Rows are frozen once shipped: append only.
extern const std::vector<Server> Table;

// Flow kinds: the kind argument wherever a row and a kind select a flow.
inline constexpr int KindGame = 0;
inline constexpr int KindQuery = 1;
inline constexpr int KindBrowse = 2;
inline constexpr int legacyRows = 3;

class FlowMap {
 public:
  Result<int64_t> PortForFlow(uint8_t flow) const;
  int Flow(int serverIdx, int kind) const { return of_[serverIdx][kind]; }
  int NumFlows() const { return static_cast<int>(port_.size()); }
  bool TCPFlow(uint8_t flow) const;
  const std::string& ServerOf(uint8_t flow) const { return server_[flow]; }
  const std::vector<Server>& Rows() const { return table_; }

 private:
  friend Result<FlowMap> BuildFlowMap(std::span<const Server> table);
  std::vector<int64_t> port_;               // per flow id: the server port it mirrors
  std::vector<std::array<uint8_t, 3>> of_;  // per row: game, query and browse flow ids
  std::vector<std::string> server_;         // per flow id: Name of the owning row
  std::vector<Server> table_;               // private copy of the table
};

Result<FlowMap> BuildFlowMap(std::span<const Server> table);

// The map of the built-in table, built and checked before main runs.
const FlowMap& Baked();

// The same operations on the built-in map.
int NumFlows();
int Flow(int serverIdx, int kind);
Result<int64_t> PortForFlow(uint8_t flow);
bool TCPFlow(uint8_t flow);

// True for browse flows, by arithmetic alone (agrees with BuildFlowMap).
bool IsBrowseFlow(uint8_t flow);

// Checks that ext is a valid append-only extension of base.
Status ValidateExtension(std::span<const Server> base, std::span<const Server> ext);

// Whether version a is older than b, comparing dot-separated parts as numbers.
bool VersionLess(std::string_view a, std::string_view b);

// The community project a row belongs to: "bramble", "cinder", "dunmore" or "oakhurst".
std::string_view ProjectKey(std::string_view name);

// Local ports of one row: the servers' own ports, or base + flow id when
// mirroring onto a developer base.
struct LocalPorts {
  int Game = 0;
  int Query = 0;
  int Browse = 0;
};

struct PortPlan {
  std::vector<LocalPorts> rows;  // one per table row, in table order
  std::vector<int> byFlow;       // one per flow id
};

PortPlan LocalPortPlan(const FlowMap& m, int64_t base);

}  // namespace tarn::proto
