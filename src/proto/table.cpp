#include "proto/table.h"

#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"

namespace tarn::proto {

const std::vector<Server> Table = {
    {"prod1", "3f1a9c02", 7707, 7717, "Oakhurst - Normal & Hard", true},
    {"prod2", "8b54e7d1", 7757, 7767, "Oakhurst - Hard & HoE", true},
    {"dev", "c20d6f93", 7907, 7917, "Oakhurst - DEV", false},
    {"csdev", "51e8a4b7", 27015, 27017, "CS 1.6 - DEV", false},
    {"csdev2", "e97c3015", 27025, 27027, "CS 1.6 - DEV2", false},
    {"csdevswarm", "0a6db28e", 27035, 27037, "CS 1.6 - Swarm DEV", false},
    {"csproddiablo", "74f1c5a9", 27045, 27047, "CS 1.6 - Diablo", true},
    {"csprodswarm", "d3b8096c", 27055, 27057, "CS 1.6 - Swarm BETA", true},
    {"rustdev", "26c4fa70", 28015, 28017, "Rust - DEV", false},
    {"cs2dev", "9e0b73d4", 29015, 29017, "CS2 - Diablo DEV", false},
    {"7d2ddev", "b5a2e861", 30000, 30002, "7D2D - Undead Legacy DEV", false},
    {"7d2dprod", "4c7f19eb", 30100, 30102, "7D2D - Undead Legacy BETA", true},
    {"rustprod", "f0635db2", 28115, 28117, "Rust - 2x Trios", true},
    {"vanilladev", "6ad92e47", 27065, 27075, "Oakhurst - Vanilla DEV", false},
};

namespace {

constexpr size_t maxFlows = 256;

// Game + 1 without overflow on hostile documents (wraps like the peers' 64-bit arithmetic).
int64_t browsePort(const Server& s) { return static_cast<int64_t>(static_cast<uint64_t>(s.Game) + 1); }

std::string tooManyServers(size_t n) {
  return fmt::format("proto: {} servers exceed the byte flow-id space", n);
}

// Built and checked during static initialisation, in this unit after Table,
// so it exists before main and before any task starts.
FlowMap bake() {
  auto m = BuildFlowMap(Table);
  if (!m) fatalLine(m.error().text);
  auto prefix = std::span<const Server>(Table).first(legacyRows);
  if (auto ok = ValidateExtension(prefix, Table); !ok) fatalLine(ok.error().text);
  return std::move(*m);
}

const FlowMap baked = bake();

}  // namespace

Result<FlowMap> BuildFlowMap(std::span<const Server> table) {
  size_t n = table.size();
  if (n < legacyRows) {
    return fail(fmt::format("proto: table shorter than the frozen legacy prefix ({} < {})", n, legacyRows));
  }
  if (3 * n > maxFlows) return fail(tooManyServers(n));

  FlowMap m;
  m.port_.assign(3 * n, 0);
  m.server_.assign(3 * n, "");
  m.of_.assign(n, {});
  m.table_.assign(table.begin(), table.end());

  auto assign = [&](size_t idx, int kind, size_t id) {
    const Server& s = table[idx];
    m.of_[idx][kind] = static_cast<uint8_t>(id);
    m.server_[id] = s.Name;
    m.port_[id] = kind == KindGame ? s.Game : kind == KindQuery ? s.Query : browsePort(s);
  };
  for (size_t i = 0; i < n; ++i) {
    if (i < legacyRows) {
      assign(i, KindGame, 2 * i);
      assign(i, KindQuery, 2 * i + 1);
      assign(i, KindBrowse, 6 + i);
    } else {
      assign(i, KindGame, 3 * i);
      assign(i, KindQuery, 3 * i + 1);
      assign(i, KindBrowse, 3 * i + 2);
    }
  }
  return m;
}

Result<int64_t> FlowMap::PortForFlow(uint8_t flow) const {
  if (flow >= port_.size()) return fail(fmt::format("proto: flow {} out of range", flow));
  return port_[flow];
}

bool FlowMap::TCPFlow(uint8_t flow) const {
  if (flow >= port_.size()) return false;
  const std::string& name = server_[flow];
  if (!name.starts_with("7d2d")) return false;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].Name == name) return of_[i][KindGame] == flow;
  }
  return false;
}

const FlowMap& Baked() { return baked; }
int NumFlows() { return baked.NumFlows(); }
int Flow(int serverIdx, int kind) { return baked.Flow(serverIdx, kind); }
Result<int64_t> PortForFlow(uint8_t flow) { return baked.PortForFlow(flow); }
bool TCPFlow(uint8_t flow) { return baked.TCPFlow(flow); }

bool IsBrowseFlow(uint8_t flow) {
  if (flow > 8) return (flow - 9) % 3 == 2;
  return flow > 5;
}

Status ValidateExtension(std::span<const Server> base, std::span<const Server> ext) {
  if (ext.size() < base.size()) {
    return fail(
        fmt::format("proto: doc table has {} rows, baked has {} - never shrinks", ext.size(), base.size()));
  }
  if (3 * ext.size() > maxFlows) return fail(tooManyServers(ext.size()));
  for (size_t i = 0; i < base.size(); ++i) {
    if (ext[i] != base[i]) {
      return fail(
          fmt::format("proto: doc row {} ({}) differs from the baked row ({}) - rows are frozen, append only",
                      i, ext[i].Name, base[i].Name));
    }
  }
  std::set<std::string> seen;
  std::map<int64_t, std::string> owner;
  for (const Server& s : ext) {
    if (s.Name.empty()) return fail("proto: row with empty Name");
    if (!seen.insert(s.Name).second) {
      return fail(fmt::format("proto: duplicate row name {}", quote(s.Name)));
    }
    for (int64_t p : {s.Game, s.Query, browsePort(s)}) {
      if (p < 1 || p > 65535) {
        return fail(fmt::format("proto: row {} has out-of-range port {}", quote(s.Name), p));
      }
      auto [it, fresh] = owner.emplace(p, s.Name);
      if (!fresh) {
        return fail(
            fmt::format("proto: row {} port {} collides with {}", quote(s.Name), p, quote(it->second)));
      }
    }
  }
  return {};
}

namespace {

// One version part as a base-10 integer (optional sign); anything else is 0.
int64_t versionPart(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

bool VersionLess(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::string_view ProjectKey(std::string_view name) {
  if (name.starts_with("cs")) return "bramble";
  if (name.starts_with("rust")) return "cinder";
  if (name.starts_with("7d2d")) return "dunmore";
  return "oakhurst";
}

PortPlan LocalPortPlan(const FlowMap& m, int64_t base) {
  PortPlan plan;
  plan.byFlow.assign(m.NumFlows(), 0);
  const auto& rows = m.Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    int idx = static_cast<int>(i);
    LocalPorts lp;
    if (base <= 0) {
      lp = {static_cast<int>(rows[i].Game), static_cast<int>(rows[i].Query),
            static_cast<int>(rows[i].Game + 1)};
    } else {
      lp = {static_cast<int>(base + m.Flow(idx, KindGame)), static_cast<int>(base + m.Flow(idx, KindQuery)),
            static_cast<int>(base + m.Flow(idx, KindBrowse))};
    }
    plan.byFlow[m.Flow(idx, KindGame)] = lp.Game;
    plan.byFlow[m.Flow(idx, KindQuery)] = lp.Query;
    plan.byFlow[m.Flow(idx, KindBrowse)] = lp.Browse;
    plan.rows.push_back(lp);
  }
  return plan;
}

}  // namespace tarn::proto
