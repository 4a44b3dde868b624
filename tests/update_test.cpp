// The self-update against the real development portal: a signed release
// manifest and the artifact it names, served over loopback; a small program
// standing in for the new launcher writes down how it was started.
#include "support/build_paths.h"
#include "update/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "httpc/httpc.h"
#include "platform/platform.h"
#include "portal_process.h"
#include "proto/base64.h"
#include "support/scratch.h"

namespace tarn::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvVar;
using testing_support::eventually;
using testing_support::readAll;
using testing_support::TempDir;

const std::string cur = "1.2.17";
const std::string noArtifact = "no update artifact for linux/amd64 - use the manual download";

std::vector<uint8_t> devDiscoveryKey() {
  std::ifstream in(std::string(tarn::build::sourceDir()) + "/tools/dev-keys/discovery.pub");
  std::string text;
  in >> text;
  auto key = proto::DecodeStdBase64(text);
  if (!key || key->size() != 32) throw std::runtime_error("no development discovery key");
  return *key;
}

std::string escape(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '/') {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One portal for the whole suite; each test publishes its own release.
class Update : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { portal = new portaltest::PortalProcess(); }
  static void TearDownTestSuite() {
    delete portal;
    portal = nullptr;
  }
  void SetUp() override {
    portal->reset();
    publish({});
  }

  // Publishes a release: "/_test/release" with these query values.
  static void publish(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string target = "/_test/release?";
    for (const auto& [k, v] : values) target += k + "=" + escape(v) + "&";
    auto r = httpc::get({.url = portal->url(target)});
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // A checker of the portal's manifest on a clock the test moves.
  std::unique_ptr<Checker> checker() {
    auto c = NewChecker(portal->url("/launcher/release.json"), devDiscoveryKey());
    c->SetClock([this] { return now; });
    return c;
  }
  int fetches() { return portal->hits("/launcher/release.json"); }
  // What Available answers once the fetch it asked for (if any) has ended.
  static std::string settled(Checker& c) {
    c.Available(cur);
    c.Settle();
    return c.Available(cur);
  }

  static portaltest::PortalProcess* portal;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

portaltest::PortalProcess* Update::portal = nullptr;

TEST_F(Update, OffersOnlyANewerVersionWithItsNotes) {
  struct Case {
    std::string offered, available;
  } cases[] = {
      {"1.2.18", "1.2.18"}, {"1.2.17.1", "1.2.17.1"}, {"1.3", "1.3"},
      {"1.2.17", ""},       {"1.2.16", ""},           {"1.2.17.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    publish({{"version", c.offered}, {"notes", "Faster relay & <fixes>"}, {"size", "10"}});
    auto chk = checker();
    EXPECT_EQ(chk->Available(cur), "") << "nothing held yet, and no wait for the release host";
    chk->Settle();
    EXPECT_EQ(chk->Available(cur), c.available);
    auto [rel, ok] = chk->Latest();
    EXPECT_TRUE(ok);
    EXPECT_EQ(rel.Version, c.offered);
    EXPECT_EQ(rel.Notes, "Faster relay & <fixes>");
    if (c.available.empty()) {
      EXPECT_EQ(chk->Apply({}, cur).error().text, "already up to date");
    }
  }
}

// A verified manifest stays until another one verifies: neither a bad
// signature, nor a manifest over the read limit, nor a failed fetch clears
// it. Fetches happen at most once an hour, failed ones included.
TEST_F(Update, KeepsTheLastVerifiedManifest) {
  portal->set("/launcher/release.json", 503);
  auto chk = checker();
  EXPECT_EQ(settled(*chk), "");
  EXPECT_EQ(fetches(), 1);
  portal->set("/launcher/release.json", 0);
  publish({{"version", "1.2.18"}, {"notes", "first"}, {"size", "10"}});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(settled(*chk), "");
  EXPECT_EQ(fetches(), 1);  // the failed first fetch is not repeated within the hour

  now += 1h;
  EXPECT_EQ(settled(*chk), "1.2.18");
  EXPECT_EQ(fetches(), 2);

  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> release;
    int code = 0;
  } cases[] = {
      {"bad signature", {{"version", "1.2.19"}, {"size", "10"}, {"sig", "bad"}}},
      {"over the read limit", {{"version", "1.2.19"}, {"size", "10"}, {"notes_size", "70000"}}},
      {"server error", {{"version", "1.2.19"}, {"size", "10"}}, 500},
      {"not found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.release);
    portal->set("/launcher/release.json", c.code);
    now += 1h;
    settled(*chk);
    auto [rel, ok] = chk->Latest();
    EXPECT_TRUE(ok);
    EXPECT_EQ(rel.Version, "1.2.18");
    EXPECT_EQ(rel.Notes, "first");
    EXPECT_EQ(chk->Available(cur), "1.2.18");
  }
  portal->set("/launcher/release.json", 0);

  // Just under the read limit still reads.
  publish({{"version", "1.2.20"}, {"size", "10"}, {"notes_size", "60000"}});
  now += 1h;
  EXPECT_EQ(settled(*chk), "1.2.20");
}

// Many callers at once, the release host slow: each answers at once from
// what is held, one fetch runs, and everyone sees its result after it.
TEST_F(Update, ConcurrentCallersShareOneFetchWithoutWaiting) {
  publish({{"version", "1.2.18"}, {"size", "10"}});
  portal->set("/launcher/release.json", 0, 300ms);
  auto chk = checker();
  std::vector<std::thread> callers;
  std::atomic<int> offered{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (chk->Available(cur) == "1.2.18") ++offered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(offered.load(), 0) << "nobody waited for the fetch";
  chk->Settle();
  EXPECT_EQ(chk->Available(cur), "1.2.18");
  EXPECT_EQ(fetches(), 1);
}

TEST_F(Update, ApplyRefusals) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> release;
    std::string error;
    std::string failPath;  // answered 404
  } cases[] = {
      {"no manifest", {}, "no verified update manifest"},
      {"same version", {{"version", "1.2.17"}, {"size", "10"}}, "already up to date"},
      {"other platforms only",
       {{"version", "1.2.18"}, {"size", "10"}, {"platforms", "windows/amd64,darwin/arm64"}},
       noArtifact},
      {"empty digest", {{"version", "1.2.18"}, {"size", "10"}, {"digest", "empty"}}, noArtifact},
      {"upper-case digest",
       {{"version", "1.2.18"}, {"size", "1000"}, {"digest", "upper"}},
       "digest mismatch - the download does not match the signed manifest"},
      {"other digest",
       {{"version", "1.2.18"}, {"size", "1000"}, {"digest", "wrong"}},
       "digest mismatch - the download does not match the signed manifest"},
      {"download missing",
       {{"version", "1.2.18"}, {"size", "1000"}},
       "download: 404 Not Found",
       "/launcher/artifact"},
      {"one byte over the bound",
       {{"version", "1.2.18"}, {"size", std::to_string(maxExeSize + 1)}},
       "download larger than the size bound"},
  };
  TempDir tmp;
  EnvVar tmpdir("TMPDIR", tmp.path.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.release);
    if (!c.failPath.empty()) portal->set(c.failPath, 404);
    auto st = checker()->Apply({}, cur);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.error);
    if (!c.failPath.empty()) portal->set(c.failPath, 0);
  }
  // Nothing was written.
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

// Exactly the bound is accepted, hashed and staged; what the portal made up
// is no program, so its start fails and the staged file goes again.
TEST_F(Update, DownloadOfExactlyTheBoundIsAccepted) {
  TempDir tmp;
  EnvVar tmpdir("TMPDIR", tmp.path.string());
  publish({{"version", "1.2.18"}, {"size", std::to_string(maxExeSize)}});
  auto st = checker()->Apply({}, cur);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("start installer: ")) << st.error().text;
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void writeFileFor(const fs::path& p, const std::string& text) {
  fs::remove(p);
  std::ofstream(p, std::ios::binary) << text;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The verified download is started with the single argument -update, in a
// private folder of its own that is also its working directory.
TEST_F(Update, StartsTheStagedCopyWithUpdate) {
  TempDir tmp, out;
  EnvVar tmpdir("TMPDIR", tmp.path.string());
  fs::path record = out.path / "started.txt";
  EnvVar rec("TARN_STAND_IN_RECORD", record.string());
  publish({{"version", "1.2.18"}, {"file", tarn::build::standInExe()}});

  auto st = checker()->Apply({}, cur);
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));

  std::vector<fs::path> dirs(fs::directory_iterator(tmp.path), fs::directory_iterator{});
  ASSERT_EQ(dirs.size(), 1u);
  fs::path dir = dirs[0];
  EXPECT_TRUE(dir.filename().string().starts_with("tarn-update-")) << dir;
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  fs::path staged = dir / "tarn-launcher-1.2.18";
  EXPECT_EQ(modeOf(staged), 0700u);
  EXPECT_EQ(readAll(staged), readAll(tarn::build::standInExe()));
  EXPECT_EQ(lines(readAll(record)),
            (std::vector<std::string>{"cwd " + dir.string(), "arg " + staged.string(), "arg -update"}));

  // A second update stages into a fresh folder of its own.
  fs::remove(record);
  ASSERT_TRUE(checker()->Apply({}, cur));
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator{}), 2);
}

// While the download runs its progress is visible; the request's stop ends
// it, and then no progress is reported any more.
TEST_F(Update, ProgressWhileDownloadingAndStop) {
  TempDir tmp;
  EnvVar tmpdir("TMPDIR", tmp.path.string());
  const int64_t size = 4 << 20;
  publish({{"version", "1.2.18"}, {"size", std::to_string(size)}, {"pause_ms", "60000"}});
  auto chk = checker();
  EXPECT_FALSE(chk->Downloading());
  std::stop_source stop;
  Status result;
  std::thread apply([&] { result = chk->Apply(stop.get_token(), cur); });
  std::optional<Progress> seen;
  EXPECT_TRUE(eventually([&] {
    seen = chk->Downloading();
    return seen && seen->received == size / 2;
  }));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->total, size);
  stop.request_stop();
  apply.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("download: ")) << result.error().text;
  EXPECT_TRUE(result.error().is(ErrKind::canceled));
  EXPECT_FALSE(chk->Downloading());
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

// Many "Update now" presses at once: one download, one installer, and every
// caller gets its result.
TEST_F(Update, ConcurrentUpdatesShareOneDownloadAndOneInstaller) {
  TempDir tmp, out;
  EnvVar tmpdir("TMPDIR", tmp.path.string());
  fs::path record = out.path / "started.txt";
  EnvVar rec("TARN_STAND_IN_RECORD", record.string());
  publish({{"version", "1.2.18"}, {"file", tarn::build::standInExe()}});
  auto chk = checker();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (chk->Apply({}, cur)) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(portal->hits("/launcher/artifact"), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator{}), 1);
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
}

// A caller joins the download under way; it goes on while any caller still
// waits for it, and ends when the last one's request has gone away.
TEST_F(Update, JoinedDownloadEndsWithItsLastCaller) {
  TempDir tmp;
  EnvVar tmpdir("TMPDIR", tmp.path.string());
  const int64_t size = 4 << 20;
  publish({{"version", "1.2.18"}, {"size", std::to_string(size)}, {"pause_ms", "60000"}});
  auto chk = checker();
  std::stop_source first, second;
  Status firstResult, secondResult;
  std::thread a, b;
  struct Ends {  // a failed assertion still stops and joins both callers
    std::stop_source &s1, &s2;
    std::thread &t1, &t2;
    ~Ends() {
      s1.request_stop();
      s2.request_stop();
      if (t1.joinable()) t1.join();
      if (t2.joinable()) t2.join();
    }
  } ends{first, second, a, b};
  a = std::thread([&] { firstResult = chk->Apply(first.get_token(), cur); });
  ASSERT_TRUE(eventually([&] {
    auto p = chk->Downloading();
    return p && p->received == size / 2;
  }));
  b = std::thread([&] { secondResult = chk->Apply(second.get_token(), cur); });
  ASSERT_TRUE(eventually([&] {
    auto p = chk->Downloading();
    return p && p->callers == 2;
  }));

  first.request_stop();
  EXPECT_TRUE(eventually([&] {
    auto p = chk->Downloading();
    return p && p->callers == 1;
  }));
  auto still = chk->Downloading();
  ASSERT_TRUE(still) << "the download goes on for the second caller";
  EXPECT_EQ(still->received, size / 2);
  second.request_stop();
  a.join();
  b.join();
  for (const Status& st : {firstResult, secondResult}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrKind::canceled)) << st.error().text;
  }
  EXPECT_EQ(portal->hits("/launcher/artifact"), 1);
  EXPECT_FALSE(chk->Downloading());
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

// Whoever answers at the release address can keep serving an old manifest,
// still validly signed. The newest version ever verified is kept (across
// starts, and written so that a planted link is replaced, not followed) and
// nothing older is offered again.
TEST_F(Update, AnOlderManifestIsNeverOfferedAgain) {
  TempDir data;
  const fs::path kept = data.path / "release.newest", victim = data.path / "victim";
  writeFileFor(victim, "victim");
  fs::create_symlink(victim, kept);
  auto keeping = [&] {
    auto c = NewChecker(portal->url("/launcher/release.json"), devDiscoveryKey(), kept.string());
    c->SetClock([this] { return now; });
    return c;
  };
  publish({{"version", "1.2.20"}, {"size", "10"}});
  EXPECT_EQ(settled(*keeping()), "1.2.20");
  EXPECT_EQ(readAll(kept), "1.2.20\n");
  EXPECT_FALSE(fs::is_symlink(kept));
  EXPECT_EQ(readAll(victim), "victim");

  publish({{"version", "1.2.19"}, {"size", "10"}});  // the replay
  auto chk = keeping();                              // a later start
  EXPECT_EQ(settled(*chk), "");
  auto st = chk->Apply({}, cur);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "no verified update manifest");
  now += 1h;
  publish({{"version", "1.2.20"}, {"size", "10"}});  // the same release again is fine
  EXPECT_EQ(settled(*chk), "1.2.20");
  now += 1h;
  publish({{"version", "1.2.19"}, {"size", "10"}});  // and a replay keeps what was verified
  EXPECT_EQ(settled(*chk), "1.2.20");
  now += 1h;
  publish({{"version", "1.3.0"}, {"size", "10"}});
  EXPECT_EQ(settled(*chk), "1.3.0");
  EXPECT_EQ(readAll(kept), "1.3.0\n");

  // A damaged file holds nothing back.
  for (std::string junk : {"", "x", "9.9.9.\n", "../9"}) {
    writeFileFor(kept, junk);
    publish({{"version", "1.2.18"}, {"size", "10"}});
    EXPECT_EQ(settled(*keeping()), "1.2.18") << junk;
  }
}

// The staged file is always made anew: whatever is already at its path, a
// file or a link planted there, is refused and left alone.
TEST(Stage, StagedFileIsCreatedExclusively) {
  TempDir tmp;
  fs::path file = tmp.path / "taken", link = tmp.path / "link", target = tmp.path / "target";
  std::ofstream(file) << "someone else's";
  fs::create_symlink(target, link);
  for (const fs::path& p : {file, link}) {
    SCOPED_TRACE(p.string());
    auto st = platform::writeNewFile(p.string(), "exe", true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with("open " + p.string() + ": ")) << st.error().text;
  }
  EXPECT_EQ(readAll(file), "someone else's");
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(platform::writeNewFile((tmp.path / "new").string(), "exe", true));
  EXPECT_EQ(readAll(tmp.path / "new"), "exe");
}

TEST(Stage, RefusesAVersionThatIsNoVersion) {
  TempDir tmp;
  EnvVar tmpdir("TMPDIR", tmp.path.string());
  for (std::string v : {"", "../1.2.18", "1.2.18/x", "1.2.18 -x", ".."}) {
    SCOPED_TRACE(v);
    auto st = spawnInstaller(v, "exe");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with("stage update: ")) << st.error().text;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

}  // namespace
}  // namespace tarn::update
