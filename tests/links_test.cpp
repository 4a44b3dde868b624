/*
 * Tests the launcher's list of links: which rows are acceptable, how one is looked up, and how a
 * feed replaces the built-in list with one fetched over HTTP. The first tests call Default,
 * Allowed, Sanitize and Lookup directly. The feed tests start a Portal, which serves a links.json
 * from a scratch folder, change that file or the server's behaviour, and compare Links() after a
 * Tick() or while Run() works in a thread. The thread running through them is that a feed starts
 * with the default rows and gives up the rows it has only for a fetched list with at least one
 * usable row.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "links/feed.h"
#include "portal_process.h"
#include "support/scratch.h"

namespace tarn::links {
namespace {

using testing_support::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portaltest::PortalProcess;

const std::string linksPath = "/launcher/links.json";
const std::string domain(build::CommunityDomain);

std::string on(std::string_view host, std::string_view rest = "/") {
  return "https://" + std::string(host) + std::string(rest);
}

// A portal process serving one links file from its own scratch folder. The members depend on their
// order: the file's path comes from dir, and the process is started with that path. The file
// itself does not exist until write() is called.
struct Portal {
  fs::path dir;
  fs::path file;
  PortalProcess proc;

  Portal() : dir(makeDir()), file(dir / "links.json"), proc({"--links", file.string()}) {}
  ~Portal() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static fs::path makeDir() {
    std::string tmpl = (fs::temp_directory_path() / "links_test.XXXXXX").string();
    // A constructor cannot use the ASSERT macros, so failure is thrown and fails the test that
    // way.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  // Replaces the whole content. The temporary stream closes at the end of the statement, so the
  // new body is on disk before the next fetch.
  void write(const std::string& body) { std::ofstream(file, std::ios::binary | std::ios::trunc) << body; }
  void remove() { fs::remove(file); }
  std::string url() const { return proc.url(linksPath); }
};

// Rows go in as given, without Sanitize, so that a test can serve rows the feed has to drop.
std::string document(const std::vector<Link>& rows) {
  std::string out = R"({"links":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSON(out, rows[i]);
  }
  return out + "]}";
}

// Key and project together, as one key may appear once per project; a row without a project ends
// in a slash, as in "hub/".
std::vector<std::string> keys(const std::vector<Link>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Key + "/" + r.Proj);
  return out;
}

TEST(Links, DefaultList) {
  auto rows = Default();
  // Order counts here, not just content.
  EXPECT_EQ(keys(rows),
            (std::vector<std::string>{"hub/", "shop/oakhurst", "shop/bramble", "clans/oakhurst",
                                      "perks/oakhurst", "purchases/", "mapper/oakhurst", "downloads/"}));
  EXPECT_EQ(rows[0], (Link{"hub", "TARN hub", "Shop, clans, perks and prestige - everything in one place",
                           std::string(build::AccountSite) + "/", "", ""}));
  // The address uses another name than the project: the bramble shop lies under /shop/cs16.
  EXPECT_EQ(rows[2].URL, std::string(build::AccountSite) + "/shop/cs16");
  EXPECT_EQ(rows[5].URL, std::string(build::AccountSite) + "/shop/mine");
  EXPECT_EQ(rows[6], (Link{"mapper", "Map management", "Upload new maps and manage your uploads",
                           std::string(build::MapsSite) + "/", "oakhurst", "mapper"}));
  EXPECT_EQ(rows[7].URL, std::string(build::DownloadPage));
  EXPECT_EQ(Sanitize(rows), rows);  // the built-in list obeys its own rule

  rows[0].URL = "changed";
  EXPECT_NE(Default()[0].URL, "changed");  // a fresh copy each time
}

TEST(Links, Allowed) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {on(domain), true},
      {on(domain, ""), true},
      {on("account." + domain, "/shop?x=1#top"), true},
      {on("a.b." + domain, "/x"), true},
      {"https://shop." + domain + ":8443/x", true},  // any port
      {"HTTPS://SHOP." + domain + "/X", true},       // any letter case
      {"https://Account." + domain + ":/x", true},   // empty port
      {"http://" + domain + "/", false},             // not https
      {"ftp://" + domain + "/", false},
      {"https://user@" + domain + "/", false},  // user information
      {"https://user:pw@" + domain + "/", false},
      {"https://@" + domain + "/", false},
      {"https://" + domain + "@evil.example/", false},
      {"https://evil.example/" + domain, false},  // other domain
      {"https://evil" + domain + "/", false},     // only the letters match
      {"https://" + domain + ".evil.example/", false},
      {"https://" + domain + "./", false},
      {"https://evil.example?." + domain, false},
      {"https://evil.example#." + domain, false},
      {"https://evil.example\\." + domain + "/", false},
      {"https://evil.example%2e" + domain + "/", false},
      {"https://" + domain + ":x/", false},  // bad port
      {"https:///" + domain, false},         // empty host
      {"https://:443/", false},
      {"https:" + domain, false},  // no authority
      {"https:/" + domain, false},
      {"//" + domain + "/", false},  // not absolute
      {domain, false},
      {"", false},
      {"https://" + domain + "/\n", false},  // control character
      {"https://[::1]/", false},
      {" https://" + domain + "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Allowed(c.url), c.ok) << c.url;
}

TEST(Links, Sanitize) {
  const std::string good = on("account." + domain, "/x");
  // The flag tells whether the row is kept. A missing description is fine, a missing key or label
  // is not. An unknown project drops the row, while an unknown role does not.
  const std::vector<std::pair<Link, bool>> cases = {
      {{"a", "A", "", good, "", ""}, true},
      {{"b", "B", "desc", good, "bramble", "mapper"}, true},
      {{"c", "C", "", good, "dunmore", "wizard"}, true},  // unknown role: the page hides it
      {{"d", "D", "", good, "cinder", ""}, true},
      {{"", "E", "", good, "", ""}, false},            // no key
      {{"f", "", "", good, "", ""}, false},            // no label
      {{"g", "G", "", good, "minecraft", ""}, false},  // unknown project
      {{"h", "H", "", good, "Bramble", ""}, false},    // projects match exactly
      {{"i", "I", "", "http://" + domain + "/", "", ""}, false},
      {{"j", "J", "", "https://u@" + domain + "/", "", ""}, false},
      {{"k", "K", "", "https://other.example/", "", ""}, false},
      {{"l", "L", "", "https://evil" + domain + "/", "", ""}, false},
  };
  std::vector<Link> in, want;
  for (const auto& [l, keep] : cases) {
    in.push_back(l);
    if (keep) want.push_back(l);
  }
  // Kept rows come out unchanged and in their original order.
  EXPECT_EQ(Sanitize(in), want);
}

TEST(Links, Lookup) {
  auto rows = Default();
  // The project must match exactly, with no falling back: "shop" exists only for named projects,
  // so an empty one finds nothing, and "hub" has no project, so asking with one fails too.
  EXPECT_EQ(Lookup(rows, "shop", ""), std::nullopt);
  EXPECT_EQ(Lookup(rows, "shop", "bramble"), std::string(build::AccountSite) + "/shop/cs16");
  EXPECT_EQ(Lookup(rows, "hub", ""), std::string(build::AccountSite) + "/");
  EXPECT_EQ(Lookup(rows, "hub", "oakhurst"), std::nullopt);
  EXPECT_EQ(Lookup(rows, "nothing", ""), std::nullopt);

  // The address is checked again, whatever list the rows come from.
  std::vector<Link> raw = {{"x", "X", "", "https://evil.example/", "", ""},
                           {"x", "X", "", on(domain, "/second"), "", ""}};
  // The first row matches but its address is not allowed, so the search goes on to the second
  // instead of giving up.
  EXPECT_EQ(Lookup(raw, "x", ""), on(domain, "/second"));
  // With the good row gone, only the refused one is left.
  raw.pop_back();
  EXPECT_EQ(Lookup(raw, "x", ""), std::nullopt);
}

TEST(Feed, TakesTheSanitizedDocument) {
  Portal portal;
  // The middle row uses plain http, so only the first and the last may survive the fetch.
  std::vector<Link> rows = {{"hub", "Hub", "", on("account." + domain), "", ""},
                            {"bad", "Bad", "", "http://" + domain + "/", "", ""},
                            {"shop", "Shop", "d", on("shop." + domain, "/cs"), "bramble", "mapper"}};
  portal.write(document(rows));
  auto f = New(portal.url());
  // No fetch has happened yet, so the feed still shows the built-in list.
  EXPECT_EQ(f->Links(), Default());
  ASSERT_TRUE(f->Tick());
  EXPECT_EQ(f->Links(), (std::vector<Link>{rows[0], rows[2]}));

  // Unknown keys are skipped, key names match in any letter case, and only
  // the first JSON value of the body is read.
  portal.write(R"({"other":1,"LINKS":[{"Key":"k","label":"L","url":")" + on(domain) + R"("}]} trailing)");
  ASSERT_TRUE(f->Tick());
  EXPECT_EQ(f->Links(), (std::vector<Link>{{"k", "L", "", on(domain), "", ""}}));
}

TEST(Feed, UnusableAnswersKeepTheRows) {
  // Builds a body that is valid JSON with acceptable rows and is wrong only in its size, so a
  // refusal can have no other cause.
  std::string big = R"({"links":[)";
  Link filler{"hub", "Hub", std::string(200, 'x'), on(domain), "", ""};
  while (big.size() <= MaxBody) {
    AppendJSON(big, filler);
    big += ',';
  }
  // One more row without a comma after it, as a trailing comma would make the document invalid.
  AppendJSON(big, filler);
  big += "]}";

  struct Case {
    std::string name;
    // Breaks the portal in one particular way. It is run twice per case, so it must work again
    // after a reset.
    std::function<void(Portal&)> arrange;
    bool error;  // the fetch fails (else it succeeds with nothing to take)
  };
  const std::vector<Case> cases = {
      {"every row dropped",
       [](Portal& p) {
         p.write(document({{"a", "A", "", "http://x/", "", ""}}));
       },
       false},
      {"empty list", [](Portal& p) { p.write(R"({"links":[]})"); }, false},
      {"no list", [](Portal& p) { p.write(R"({"cards":[]})"); }, false},
      {"404", [](Portal& p) { p.remove(); }, true},
      {"500", [](Portal& p) { p.proc.set(linksPath, 500); }, true},
      {"not JSON", [](Portal& p) { p.write("<html>"); }, true},
      {"wrong type", [](Portal& p) { p.write(R"({"links":[{"key":1}]})"); }, true},
      {"over 256 KiB", [&big](Portal& p) { p.write(big); }, true},
      {"slow past the time limit", [](Portal& p) { p.proc.set(linksPath, 0, 5s); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Portal portal;
    // One second is enough for the normal answers and well below the 5 seconds of the slow case.
    auto f = New(portal.url(), {.limit = 1s});
    c.arrange(portal);
    // Tick() converts to false on failure, so the negation lines up with the error flag. A
    // readable list with no usable rows is not a failure, yet it is not taken.
    EXPECT_EQ(!f->Tick(), c.error);
    EXPECT_EQ(f->Links(), Default());  // the default list survives a broken feed

    std::vector<Link> taken = {{"hub", "Hub", "", on(domain), "", ""}};
    // Takes back a forced status or delay, and the write below restores a file that was removed or
    // overwritten, so this fetch must succeed.
    portal.proc.reset();
    portal.write(document(taken));
    ASSERT_TRUE(f->Tick());
    // The same fault again, now with a fetched list in place of the default one.
    c.arrange(portal);
    (void)f->Tick();
    EXPECT_EQ(f->Links(), taken);  // and so does a list taken before
  }
}

TEST(Feed, BodyAtTheLimitIsRead) {
  Portal portal;
  std::string doc = document({{"hub", "Hub", "", on(domain), "", ""}});
  // Spaces after the JSON value are harmless, so the body can be padded to exactly MaxBody bytes.
  // The limit itself is still accepted; only a longer body is refused.
  doc += std::string(MaxBody - doc.size(), ' ');
  portal.write(doc);
  auto f = New(portal.url());
  ASSERT_TRUE(f->Tick());
  EXPECT_EQ(f->Links().size(), 1u);
}

TEST(Feed, RunWithoutAddressNeverFetches) {
  auto f = New("");
  std::jthread t([&](std::stop_token st) { f->Run(st); });
  // No stop is requested before this, so the join would hang if Run waited for a period or a stop.
  t.join();  // returns at once by itself
  EXPECT_EQ(f->Links(), Default());
}

TEST(Feed, RunFetchesAtOnceThenEveryPeriod) {
  Portal portal;
  std::vector<Link> first = {{"hub", "First", "", on(domain), "", ""}};
  std::vector<Link> second = {{"hub", "Second", "", on(domain), "", ""}};
  portal.write(document(first));

  // With an hour between fetches, the rows can only come from the one made at the start, and the
  // hit count of 1 confirms it.
  auto slow = New(portal.url(), {.period = 1h});
  std::jthread t1([&](std::stop_token st) { slow->Run(st); });
  ASSERT_TRUE(eventually([&] { return slow->Links() == first; }));
  EXPECT_EQ(portal.proc.hits(linksPath), 1);
  // The stop must wake Run from its hour-long wait, or the join below would block.
  t1.request_stop();
  t1.join();

  auto fast = New(portal.url(), {.period = 20ms});
  // Declared after the feed and the portal, so at the end of the test the thread is stopped and
  // joined before either is destroyed.
  std::jthread t2([&](std::stop_token st) { fast->Run(st); });
  ASSERT_TRUE(eventually([&] { return fast->Links() == first; }));
  portal.write(document(second));
  // The file changed after the first list was taken, so only a repeated fetch can bring in the
  // second.
  ASSERT_TRUE(eventually([&] { return fast->Links() == second; }));
}

}  // namespace
}  // namespace tarn::links
