/*
 * Checks that a fetched status document is merged correctly into the poller's fixed rows and that
 * failures degrade them in steps. Portal writes the document to a temporary file and serves it
 * from a separate process over HTTP; Tick performs one fetch in the calling thread, while Run
 * keeps fetching on a thread of its own. The results are read back through Snapshot and Online.
 * Rewriting or removing the file, or giving the portal a status or delay for the path, decides
 * what the next fetch meets, so the arrangement has to come before the Tick it is meant for.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "portal_process.h"
#include "proto/table.h"
#include "status/poller.h"
#include "support/scratch.h"

namespace tarn::status {
namespace {

using testing_support::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portaltest::PortalProcess;

const std::string statusPath = "/launcher/status.json";

// Turns the program's own server table into the poller's input. The labels written out in
// MergesDocuments are the labels of this table, so a change of the table has to be carried over
// there.
std::vector<ServerView> tableViews() {
  std::vector<ServerView> views;
  for (const auto& s : proto::Table) {
    views.push_back({s.Name, s.Label, std::string(proto::ProjectKey(s.Name)), s.Public,
                     static_cast<int>(s.Game), static_cast<int>(s.Query)});
  }
  return views;
}

// A status file in a fresh folder, served by a portal of its own.
struct Portal {
  // The order of these three members matters: they are initialised from top to bottom, file is
  // built from dir, and proc receives the path of file on its command line.
  fs::path dir;
  fs::path file;
  PortalProcess proc;

  Portal() : dir(makeDir()), file(dir / "status.json"), proc({"--status", file.string()}) {}
  // The folder goes while proc is still alive, since members are destroyed after this body. The
  // error_code form keeps a failed removal from throwing out of a destructor.
  ~Portal() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static fs::path makeDir() {
    std::string tmpl = (fs::temp_directory_path() / "status_test.XXXXXX").string();
    // mkdtemp replaces the X's inside the string's own buffer, so tmpl holds the real folder name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  // The temporary stream closes at the end of this statement, so the text has reached the file
  // when write returns. Truncating matters when a short document follows a longer one.
  void write(const std::string& body) { std::ofstream(file, std::ios::binary | std::ios::trunc) << body; }
  void remove() { fs::remove(file); }
  std::string url() const { return proc.url(statusPath); }
};

// The pointer leads into rows and is good only while that vector lives unchanged; an unknown name
// gives null.
const ServerStatus* row(const std::vector<ServerStatus>& rows, std::string_view name) {
  for (const auto& r : rows)
    if (r.Name == name) return &r;
  return nullptr;
}

std::vector<std::string> names(const std::vector<ServerStatus>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

// The empty label of prod1 shows the fallback to the table's label, and the census of 12 is what
// later tests wait for as the sign that this document has arrived.
const std::string goodDoc = R"({"servers":[
  {"name":"prod1","label":"","up":true,"map":"KF-Farm","players":4,"max_players":6},
  {"name":"rustprod","label":"Rust - Weekly","up":true,"map":"Barren","players":80,"max_players":100}
], "launcher_online": 12})";

TEST(StatusJSON, KeysInOrderAndEscaped) {
  ServerStatus s{"prod1", "A <b> & \"c\"\n\u2028", "oakhurst", true, true, "", "KF-Farm", 4, 6, 42, 7707};
  EXPECT_EQ(ToJSON(s),
            R"({"name":"prod1","label":"A \u003cb\u003e \u0026 \"c\"\n\u2028","project":"oakhurst",)"
            R"("public":true,"up":true,"hostname":"","map":"KF-Farm","players":4,"max_players":6,)"
            R"("ping_ms":42,"game_port":7707})");
}

TEST(Poller, BeforeTheFirstFetch) {
  auto views = tableViews();
  // No Tick or Run follows, so the rows come from construction alone: one per view, in the same
  // order, down and without map or counts.
  auto p = NewHTTPPoller("http://127.0.0.1:1/never", views);
  auto rows = p->Snapshot();
  ASSERT_EQ(rows.size(), views.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], (ServerStatus{views[i].Name, views[i].Label, views[i].Project, views[i].Public, false,
                                     "", "", 0, 0, 0, views[i].LocalGame}));
  }
  // -1 means that no census is known, which keeps it apart from a real count of 0.
  EXPECT_EQ(p->Online(), -1);
}

TEST(Poller, MergesDocuments) {
  struct Case {
    std::string name;
    std::string doc;
    int64_t online;
    // name -> {up, label, map, players, max}
    std::vector<std::tuple<std::string, bool, std::string, std::string, int64_t, int64_t>> rows;
  };
  // A case lists only the rows it cares about; an empty list checks just the census and the row
  // names. A missing, null or negative census gives -1, and 0 stays 0.
  const std::vector<Case> cases = {
      {"good document",
       goodDoc,
       12,
       {{"prod1", true, "Oakhurst - Normal & Hard", "KF-Farm", 4, 6},
        {"rustprod", true, "Rust - Weekly", "Barren", 80, 100},
        {"prod2", false, "Oakhurst - Hard & HoE", "", 0, 0}}},
      {"census absent", R"({"servers":[]})", -1, {}},
      {"census null", R"({"servers":[],"launcher_online":null})", -1, {}},
      {"census negative", R"({"servers":[],"launcher_online":-3})", -1, {}},
      {"census zero", R"({"servers":[],"launcher_online":0})", 0, {}},
      {"empty servers: every row down with table labels",
       R"({"servers":[],"launcher_online":5})",
       5,
       {{"prod1", false, "Oakhurst - Normal & Hard", "", 0, 0}}},
      {"later duplicate wins",
       R"({"servers":[{"name":"prod1","up":true,"map":"A","players":1,"max_players":6},
                      {"name":"prod1","up":true,"map":"B","players":2,"max_players":6}]})",
       -1,
       {{"prod1", true, "Oakhurst - Normal & Hard", "B", 2, 6}}},
      {"down row keeps its label, map and counts stay empty",
       R"({"servers":[{"name":"prod2","label":"Maintenance","up":false,"map":"X","players":3,"max_players":6}]})",
       -1,
       {{"prod2", false, "Maintenance", "", 0, 0}}},
      {"missing keys and unknown keys",
       R"({"servers":[{"name":"csproddiablo","up":true,"extra":[1,{"a":2}]}],"other":true})",
       -1,
       {{"csproddiablo", true, "CS 1.6 - Diablo", "", 0, 0}}},
  };

  Portal portal;
  auto views = tableViews();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new poller for each case keeps rows and census of the previous document out of this one.
    // The portal can be shared because only its file changes.
    auto p = NewHTTPPoller(portal.url(), views);
    portal.write(c.doc);
    ASSERT_TRUE(p->Tick()) << p->Tick().error().text;
    auto rows = p->Snapshot();
    // Merging may neither add, drop nor reorder rows, whatever the document lists.
    EXPECT_EQ(names(rows), names(initialRows(views)));
    EXPECT_EQ(p->Online(), c.online);
    for (const auto& [name, up, label, map, players, max] : c.rows) {
      const ServerStatus* r = row(rows, name);
      ASSERT_NE(r, nullptr) << name;
      EXPECT_EQ(r->Up, up) << name;
      EXPECT_EQ(r->Label, label) << name;
      EXPECT_EQ(r->Map, map) << name;
      EXPECT_EQ(r->Players, players) << name;
      EXPECT_EQ(r->MaxPlayers, max) << name;
      // No document here carries a ping or a hostname, so both keep their defaults even in rows
      // that are up.
      EXPECT_EQ(r->PingMs, 0);
      EXPECT_EQ(r->Hostname, "");
    }
  }
}

TEST(Poller, UnknownNamesIgnoredAndTableOrderKept) {
  Portal portal;
  // The views run opposite to the document, and ghost has no view. Expecting prod2 first therefore
  // proves that the order comes from the views and that ghost adds no third row.
  std::vector<ServerView> views = {{"prod2", "Two", "oakhurst", true, 7757, 7767},
                                   {"prod1", "One", "oakhurst", true, 7707, 7717}};
  portal.write(R"({"servers":[{"name":"ghost","up":true,"map":"M","players":1,"max_players":2},
                              {"name":"prod1","up":true,"map":"A","players":1,"max_players":6},
                              {"name":"prod2","up":true,"map":"B","players":2,"max_players":6}]})");
  auto p = NewHTTPPoller(portal.url(), views);
  ASSERT_TRUE(p->Tick());
  auto rows = p->Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "prod2");
  EXPECT_EQ(rows[0].Map, "B");
  // The document names no port; 7757 comes from the view.
  EXPECT_EQ(rows[0].GamePort, 7757);
  EXPECT_EQ(rows[1].Name, "prod1");
  EXPECT_EQ(rows[1].Map, "A");
}

TEST(Poller, FailedFetches) {
  struct Case {
    std::string name;
    std::function<void(Portal&)> arrange;
    std::string error;  // the exact text, or "" to check only the kind
    ErrKind kind = ErrKind::generic;
  };
  // The filler entries are valid and the array is closed properly, so size alone can make this
  // document fail. The loop stops once the text is longer than MaxBody.
  std::string big = R"({"servers":[)";
  while (big.size() <= MaxBody) big += R"({"name":"prod1","up":true,"map":"KF-Farm","players":1},)";
  big += R"({"name":"prod1"}]})";
  const std::vector<Case> cases = {
      {"404", [](Portal& p) { p.remove(); }, "status feed: HTTP 404"},
      {"503", [](Portal& p) { p.proc.set(statusPath, 503); }, "status feed: HTTP 503"},
      {"not JSON", [](Portal& p) { p.write("<html>busy</html>"); }, ""},
      {"text after the document", [](Portal& p) { p.write(goodDoc + " x"); }, ""},
      {"wrong type", [](Portal& p) { p.write(R"({"servers":[{"name":"prod1","players":"4"}]})"); }, ""},
      {"over 1 MiB", [&big](Portal& p) { p.write(big); }, ""},
      {"slow past the time limit", [](Portal& p) { p.proc.set(statusPath, 0, 5s); }, "", ErrKind::deadline},
  };

  auto views = tableViews();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own portal, because a removed file, a forced 503 or a delay would
    // otherwise carry over into the next case.
    Portal portal;
    portal.write(goodDoc);
    // The limit of 1 s lies well below the 5 s delay of the slow case, which therefore ends with
    // the deadline kind instead of a late success.
    auto p = NewHTTPPoller(portal.url(), views, {.limit = 1s});
    ASSERT_TRUE(p->Tick());
    // The state after one good fetch is the baseline that the failure must leave untouched.
    auto good = p->Snapshot();

    c.arrange(portal);
    auto st = p->Tick();
    ASSERT_FALSE(st);
    // Cases without an exact text must still carry the feed's prefix, unless they expect a kind
    // other than generic.
    if (!c.error.empty())
      EXPECT_EQ(st.error().text, c.error);
    else
      EXPECT_TRUE(st.error().text.starts_with("status feed: ") || c.kind != ErrKind::generic)
          << st.error().text;
    EXPECT_EQ(st.error().kind, c.kind) << st.error().text;
    EXPECT_EQ(p->Snapshot(), good);  // one failure changes nothing
    EXPECT_EQ(p->Online(), 12);
  }
}

TEST(Poller, ThreeFailuresInARowMarkEveryServerDown) {
  Portal portal;
  auto views = tableViews();
  auto p = NewHTTPPoller(portal.url(), views);
  portal.write(goodDoc);
  ASSERT_TRUE(p->Tick());
  auto good = p->Snapshot();

  auto allDown = good;
  for (auto& r : allDown) r.Up = false;  // map, players and labels keep their last values

  portal.remove();
  // Two failures stay below the limit of three, so rows and census remain those of the good
  // document.
  EXPECT_FALSE(p->Tick());
  EXPECT_FALSE(p->Tick());
  EXPECT_EQ(p->Snapshot(), good);
  EXPECT_EQ(p->Online(), 12);
  // A fetch ended by a stop is no failure: the count stays at two.
  std::stop_source stopped;
  // The stop is requested before the fetch begins. The file is still gone, so without the stop
  // this would be the third failure and the rows would go down.
  stopped.request_stop();
  auto cut = p->Tick(stopped.get_token());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(tarn::ErrKind::canceled)) << cut.error().text;
  EXPECT_EQ(p->Snapshot(), good);

  // This is the third counted failure: the rows go down and the census is forgotten. A fourth one
  // then changes nothing more.
  EXPECT_FALSE(p->Tick());
  EXPECT_EQ(p->Snapshot(), allDown);
  EXPECT_EQ(p->Online(), -1);
  EXPECT_FALSE(p->Tick());
  EXPECT_EQ(p->Snapshot(), allDown);

  portal.write(goodDoc);
  ASSERT_TRUE(p->Tick());
  EXPECT_EQ(p->Snapshot(), good);
  EXPECT_EQ(p->Online(), 12);

  // The count restarted: two more failures keep the good rows again.
  portal.remove();
  EXPECT_FALSE(p->Tick());
  EXPECT_FALSE(p->Tick());
  EXPECT_EQ(p->Snapshot(), good);
}

// Waits up to 20 s for cond.
TEST(Poller, RunTicksAtOnceThenEveryPeriodAndStops) {
  Portal portal;
  portal.write(goodDoc);
  // A period far longer than the test: only the first tick can have run.
  auto slow = NewHTTPPoller(portal.url(), tableViews(), {.period = 1h});
  // The thread is declared after the poller it uses, so it is stopped and joined first, even when
  // an ASSERT leaves the test early.
  std::jthread t1([&](std::stop_token st) { slow->Run(st); });
  ASSERT_TRUE(eventually([&] { return slow->Online() == 12; }));
  EXPECT_EQ(portal.proc.hits(statusPath), 1);
  t1.request_stop();
  t1.join();  // returns without waiting out the hour

  // A short period picks up a changed document on its own.
  auto fast = NewHTTPPoller(portal.url(), tableViews(), {.period = 20ms});
  std::jthread t2([&](std::stop_token st) { fast->Run(st); });
  ASSERT_TRUE(eventually([&] { return fast->Online() == 12; }));
  portal.write(R"({"servers":[],"launcher_online":7})");
  ASSERT_TRUE(eventually([&] { return fast->Online() == 7; }));
  // Hits add up over both pollers: one from slow, at least one from fast that read 12 and at least
  // one that read 7, which makes 3.
  EXPECT_GE(portal.proc.hits(statusPath), 3);
}

TEST(Poller, ReadersNeverWaitForTheNetwork) {
  Portal portal;
  portal.write(goodDoc);
  constexpr auto delay = 4s;
  portal.proc.set(statusPath, 0, delay);
  // The 30 s limit outlasts the 4 s delay, so the held fetch succeeds in the end, and the long
  // period keeps a second fetch from starting.
  auto p = NewHTTPPoller(portal.url(), tableViews(), {.period = 1h, .limit = 30s});
  std::jthread t([&](std::stop_token st) { p->Run(st); });
  // Waiting for the hit makes sure that the request has reached the portal before the readers
  // start.
  ASSERT_TRUE(eventually([&] { return portal.proc.hits(statusPath) == 1; }));

  // The fetch is now held by the portal for `delay`; readers go on meanwhile.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(p->Snapshot().size(), proto::Table.size());
    EXPECT_EQ(p->Online(), -1);
  }
  // A reader that waited for the fetch would push the loop towards the full delay, and would also
  // see 12 instead of -1 above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, delay);
  ASSERT_TRUE(eventually([&] { return p->Online() == 12; }));
}

TEST(Poller, SnapshotIsTheCallersCopy) {
  Portal portal;
  portal.write(goodDoc);
  auto p = NewHTTPPoller(portal.url(), tableViews());
  ASSERT_TRUE(p->Tick());
  auto mine = p->Snapshot();
  // Changes to one snapshot must not show in the next. The check on Public needs the first table
  // row to be public.
  mine[0].PingMs = 42;
  mine[0].Public = false;
  EXPECT_EQ(p->Snapshot()[0].PingMs, 0);
  EXPECT_TRUE(p->Snapshot()[0].Public);
}

}  // namespace
}  // namespace tarn::status
