/*
 * Pins down the numbering and the rules of the server table: which flow id and port each row gets,
 * which tables are accepted, how versions compare, and which local ports are planned. The free
 * functions are tested against the built-in table, while BuildFlowMap and ValidateExtension also
 * get synthetic tables from rows(). Ids, ports and error texts are written out as literals, so a
 * change in the numbering or the wording fails here.
 */
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "proto/table.h"

namespace tarn::proto {
namespace {

// A synthetic table of n rows with unique names and non-colliding ports.
std::vector<Server> rows(int n) {
  // Game ports go up in steps of 3, which leaves Game + 1 free for the browse port. Query ports
  // start at 20000, far above the largest game port used here (row 85: 1255).
  std::vector<Server> t;
  for (int i = 0; i < n; ++i) {
    t.push_back({fmt::format("s{}", i), fmt::format("{:08x}", i), 1000 + 3 * i, 20000 + i, "label", true});
  }
  return t;
}

TEST(FlowMap, BuiltInTableAssignsTheFixedIds) {
  // 14 rows with three flows each.
  ASSERT_EQ(NumFlows(), 42);
  // The first three rows keep the legacy layout: game 2i, query 2i + 1, browse 6 + i, so row 2 has
  // 4, 5 and 8. From row 3 on it is 3i, 3i + 1 and 3i + 2, so row 9 has 27, 28 and 29.
  struct Row {
    int idx, game, query, browse;
  } want[] = {{0, 0, 1, 6},    {1, 2, 3, 7},     {2, 4, 5, 8},     {3, 9, 10, 11},
              {9, 27, 28, 29}, {10, 30, 31, 32}, {11, 33, 34, 35}, {13, 39, 40, 41}};
  for (const auto& r : want) {
    EXPECT_EQ(Flow(r.idx, KindGame), r.game) << r.idx;
    EXPECT_EQ(Flow(r.idx, KindQuery), r.query) << r.idx;
    EXPECT_EQ(Flow(r.idx, KindBrowse), r.browse) << r.idx;
  }
  // Every id belongs to exactly one (row, kind), and its port is the row's.
  std::vector<int> owners(NumFlows(), 0);
  for (size_t i = 0; i < Table.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      int f = Flow(static_cast<int>(i), k);
      ++owners[f];
      // A row stores no browse port: it is always the game port plus one.
      int64_t port = k == KindGame ? Table[i].Game : k == KindQuery ? Table[i].Query : Table[i].Game + 1;
      EXPECT_EQ(*PortForFlow(static_cast<uint8_t>(f)), port);
      EXPECT_EQ(Baked().ServerOf(static_cast<uint8_t>(f)), Table[i].Name);
      EXPECT_EQ(IsBrowseFlow(static_cast<uint8_t>(f)), k == KindBrowse) << f;
    }
  }
  // A count of 0 would be a gap in the ids, a count of 2 an id shared by two flows.
  for (int c : owners) EXPECT_EQ(c, 1);

  // Flow 41 is the browse flow of row 13, and flow 6 that of row 0, whose game port is 7707.
  EXPECT_EQ(*PortForFlow(41), 27066);
  EXPECT_EQ(*PortForFlow(6), 7708);
  ASSERT_FALSE(PortForFlow(42));
  EXPECT_EQ(PortForFlow(42).error().text, "proto: flow 42 out of range");
}

// UUIDs are eight lowercase hex digits. The set drops duplicates, so equal sizes mean that no two
// rows share one.
TEST(FlowMap, BuiltInRowsAreDistinctAndWellFormed) {
  std::set<std::string> uuids;
  for (const auto& s : Table) {
    EXPECT_EQ(s.UUID.size(), 8u) << s.Name;
    EXPECT_EQ(s.UUID.find_first_not_of("0123456789abcdef"), std::string::npos) << s.Name;
    uuids.insert(s.UUID);
  }
  EXPECT_EQ(uuids.size(), Table.size());
}

// At least the three legacy rows are needed. At the top, 85 rows use 255 ids, while 86 would need
// 258 and a byte has 256 values.
TEST(FlowMap, TableSizeLimits) {
  auto short2 = BuildFlowMap(rows(2));
  ASSERT_FALSE(short2);
  EXPECT_EQ(short2.error().text, "proto: table shorter than the frozen legacy prefix (2 < 3)");

  auto max = BuildFlowMap(rows(85));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->NumFlows(), 255);
  // 254 = 3 * 84 + 2, the browse flow of the last row: 1252 + 1 = 1253.
  EXPECT_EQ(*max->PortForFlow(254), 1000 + 3 * 84 + 1);

  auto over = BuildFlowMap(rows(86));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "proto: 86 servers exceed the byte flow-id space");
}

TEST(FlowMap, TCPFlows) {
  // 30 and 33 are the game flows of rows 10 and 11. The loop runs past the table's last id, 41,
  // where the answer is a plain false.
  EXPECT_TRUE(TCPFlow(30));
  EXPECT_TRUE(TCPFlow(33));
  for (int f = 0; f < 256; ++f) {
    if (f != 30 && f != 33) {
      EXPECT_FALSE(TCPFlow(static_cast<uint8_t>(f))) << f;
    }
  }
  // A 7d2d row's query flow is not TCP, and the first row with the name decides.
  auto t = rows(4);
  // Row 3 has game flow 9 and query flow 10. Four rows end at flow 11, so 12 lies outside this
  // map.
  t[3].Name = "7d2dx";
  auto m = BuildFlowMap(t);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->TCPFlow(9));
  EXPECT_FALSE(m->TCPFlow(10));
  EXPECT_FALSE(m->TCPFlow(12));
}

// Browse flows are 6 to 8 in the legacy part, and from 9 on those with f % 3 == 2, such as 11, 14
// and 41. Flow 5 also leaves 2 but is row 2's query flow.
TEST(FlowMap, IsBrowseFlowByArithmetic) {
  for (int f : {6, 7, 8, 11, 14, 41}) EXPECT_TRUE(IsBrowseFlow(static_cast<uint8_t>(f))) << f;
  for (int f : {0, 5, 9, 10, 12}) EXPECT_FALSE(IsBrowseFlow(static_cast<uint8_t>(f))) << f;
}

TEST(ValidateExtension, Rules) {
  // The baked part is just the first three rows, so the remaining built-in rows count as appended
  // ones.
  auto base = std::vector<Server>(Table.begin(), Table.begin() + 3);
  struct Case {
    std::string name;
    std::vector<Server> ext;
    std::string want;  // empty: valid
  };
  std::vector<Case> cases;
  cases.push_back({"built-in table", Table, ""});
  cases.push_back(
      {"shrinks", {Table[0], Table[1]}, "proto: doc table has 2 rows, baked has 3 - never shrinks"});
  {
    auto e = Table;
    std::swap(e[0], e[1]);
    cases.push_back(
        {"reordered", e,
         "proto: doc row 0 (prod2) differs from the baked row (prod1) - rows are frozen, append only"});
  }
  {
    auto e = Table;
    // Every field of a baked row is frozen, even the label, which affects neither ids nor ports.
    e[1].Label = "changed";
    cases.push_back(
        {"changed label", e,
         "proto: doc row 1 (prod2) differs from the baked row (prod2) - rows are frozen, append only"});
  }
  {
    auto e = Table;
    e.push_back({"", "00000000", 40000, 40010, "x", true});
    cases.push_back({"empty name", e, "proto: row with empty Name"});
  }
  {
    auto e = Table;
    e.push_back({"prod1", "00000000", 40000, 40010, "x", true});
    cases.push_back({"duplicate name", e, R"(proto: duplicate row name "prod1")"});
  }
  {
    auto e = Table;
    // 65535 itself is a valid game port, but its browse port would be 65536, and that is the
    // number reported.
    e.push_back({"new", "00000000", 65535, 40010, "x", true});
    cases.push_back({"browse port beyond range", e, R"(proto: row "new" has out-of-range port 65536)"});
  }
  {
    auto e = Table;
    e.push_back({"new", "00000000", 0, 40010, "x", true});
    cases.push_back({"port zero", e, R"(proto: row "new" has out-of-range port 0)"});
  }
  {
    auto e = Table;
    e.push_back({"new", "00000000", 40000, 40001, "x", true});
    cases.push_back({"query is browse of same row", e, R"(proto: row "new" port 40001 collides with "new")"});
  }
  {
    auto e = Table;
    e.push_back({"new", "00000000", 7708, 40001, "x", true});
    cases.push_back(
        {"collides with browse port of prod1", e, R"(proto: row "new" port 7708 collides with "prod1")"});
  }
  {
    auto e = rows(86);
    // The baked rows come from the same table, so the prefix matches and the size limit is what
    // fails.
    auto b = std::vector<Server>(e.begin(), e.begin() + 3);
    auto got = ValidateExtension(b, e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "proto: 86 servers exceed the byte flow-id space");
  }
  for (const auto& c : cases) {
    auto got = ValidateExtension(base, c.ext);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.want) << c.name;
    }
  }
  // A row that collides with itself fails against itself too.
  std::vector<Server> self = rows(3);
  // Game is 1006, so its browse port 1007 is now the query port too. Nothing is appended here,
  // which shows that the baked rows go through the port check as well.
  self[2].Query = self[2].Game + 1;
  auto got = ValidateExtension(self, self);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, fmt::format(R"(proto: row "s2" port {} collides with "s2")", self[2].Query));
}

// Missing or non-numeric parts count as 0, so "1.2" equals "1.2.0" and "1.2.x" is below "1.2.1".
// Signs are read: -1 is below 0, and +2 is not below 1. A part too large for a number ranks below
// 1 instead of above it.
TEST(VersionLess, ComparesPartsAsNumbers) {
  struct Case {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"1.2.17", "1.10.0", true},
      {"1.10.0", "1.2.17", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.x", "1.2.1", true},
      {"", "0.0.1", true},
      {"1.2.17", "1.2.17", false},
      {"2", "10", true},
      {"1.-1", "1.0", true},
      {"1.+2", "1.1", false},
      {"1.99999999999999999999", "1.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// Only the start of the name counts. "prod1" and "vanilladev" share one key.
TEST(Projects, KeyByNamePrefix) {
  EXPECT_EQ(ProjectKey("cs2dev"), "bramble");
  EXPECT_EQ(ProjectKey("rustprod"), "cinder");
  EXPECT_EQ(ProjectKey("7d2ddev"), "dunmore");
  EXPECT_EQ(ProjectKey("vanilladev"), "oakhurst");
  EXPECT_EQ(ProjectKey("prod1"), "oakhurst");
}

// A base of 0 or less keeps the table's real ports. A positive base gives each flow the port base
// + flow.
TEST(LocalPortPlan, RealPortsOrBasePlusFlow) {
  auto real = LocalPortPlan(Baked(), 0);
  EXPECT_EQ(real.rows[0].Game, 7707);
  EXPECT_EQ(real.rows[0].Query, 7717);
  EXPECT_EQ(real.byFlow[6], 7708);
  auto negative = LocalPortPlan(Baked(), -5);
  EXPECT_EQ(negative.rows[3].Game, 27015);

  auto dev = LocalPortPlan(Baked(), 40000);
  EXPECT_EQ(dev.rows[0].Game, 40000);
  EXPECT_EQ(dev.rows[0].Query, 40001);
  EXPECT_EQ(dev.rows[3].Game, 40009);
  EXPECT_EQ(dev.rows[3].Query, 40010);
  ASSERT_EQ(dev.byFlow.size(), 42u);
  // With a base, the browse port is no longer Game + 1: row 0 has game 40000 and browse 40006,
  // since 40001 is its query port.
  for (size_t f = 0; f < dev.byFlow.size(); ++f) EXPECT_EQ(dev.byFlow[f], 40000 + static_cast<int>(f));
}

}  // namespace
}  // namespace tarn::proto
