// The self-update as a player meets it: the real tarn-launcher offered a
// newer version by the real development portal (a signed manifest naming a
// small program that stands in for the new launcher), "Update now", the
// download's progress on the event stream, and the launcher quitting once
// the new copy runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/support.h"
#include "support/build_paths.h"

namespace tarn::e2e {
namespace {

constexpr int flows = 42;  // local ports a launcher binds with -localbase

struct Portal {
  std::unique_ptr<Child> proc;
  std::string addr;
  Portal() {
    proc = std::make_unique<Child>(std::vector<std::string>{tarn::build::portalExe()}, EnvChanges{}, true);
    auto at = proc->line("listen ");
    if (!at) throw std::runtime_error("tarn-portal did not start");
    addr = *at;
  }
  std::string url(const std::string& path) const { return "http://" + addr + path; }
  void publish(const std::string& query) {
    Reply r = http("GET", addr, "/_test/release?" + query);
    if (r.status != 200) throw std::runtime_error("tarn-portal refused the release: " + r.body);
  }
};

// A player's machine with its own home, data and temporary folders.
struct Machine {
  TempDir dir;
  fs::path log() const { return dir.path / "cfg" / "tarn-launcher" / "launcher.log"; }
  fs::path tmp() const { return dir.path / "tmp"; }
  fs::path record() const { return dir.path / "started.txt"; }

  std::unique_ptr<Child> start(const Portal& portal, const std::optional<std::string>& releaseURL,
                               const std::vector<std::string>& args = {}) {
    fs::create_directories(tmp());
    EnvChanges env = {
        {"HOME", (dir.path / "home").string()},
        {"XDG_CONFIG_HOME", (dir.path / "cfg").string()},
        {"TMPDIR", tmp().string()},
        {"TARN_STAND_IN_RECORD", record().string()},
        {"TARN_STATUS_URL", portal.url("/launcher/status.json")},
        {"TARN_LINKS_URL", portal.url("/launcher/links.json")},
        {"TARN_RELEASE_URL", releaseURL},
    };
    std::vector<std::string> argv = {
        tarn::build::launcherExe(),     "-portable", "-no-browser", "-ui", "127.0.0.1:0", "-localbase",
        std::to_string(freeBase(flows))};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env, false);
  }

  std::string panel() const { return panelAddress(log()); }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The release address comes from TARN_RELEASE_URL, else the build's own
// (unreachable here); without a discovery key there is no self-update.
TEST(Update, OfferedOnlyWithAReleaseAddressAndKey) {
  Portal portal;
  portal.publish("version=1.2.18&notes=Faster%20relay&size=10");
  struct Case {
    const char* name;
    std::optional<std::string> releaseURL;
    std::vector<std::string> args;
    bool offered;
    int runStatus;  // of "/update/run"; 0: not tried
    std::string runBody;
  } cases[] = {
      {"release address set", portal.url("/launcher/release.json"), {}, true, 0, ""},
      {"the build's address", std::string(), {}, false, 502, "update failed: no verified update manifest\n"},
      {"no discovery key",
       portal.url("/launcher/release.json"),
       {"-discovery-pub", ""},
       false,
       501,
       "this build cannot self-update - use the manual download\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    auto l = m.start(portal, c.releaseURL, c.args);
    std::string panel = m.panel();
    ASSERT_FALSE(panel.empty()) << readFile(m.log());
    // The manifest is fetched in the background: the page asks again.
    nlohmann::json meta;
    waitFor(
        [&] {
          meta = nlohmann::json::parse(http("GET", panel, "/meta").body);
          return meta["update_available"] == true;
        },
        c.offered ? patience : std::chrono::milliseconds(1000));
    EXPECT_EQ(meta["update_available"], c.offered);
    EXPECT_EQ(meta["update_version"], c.offered ? "1.2.18" : "");
    EXPECT_EQ(meta["update_notes"], c.offered ? "Faster relay" : "");
    if (c.runStatus != 0) {
      Reply r = http("POST", panel, "/update/run");
      EXPECT_EQ(r.status, c.runStatus);
      EXPECT_EQ(r.body, c.runBody);
    }
    l->signal(SIGTERM);
    EXPECT_TRUE(l->wait());
  }
}

// "Update now": the event stream shows the download coming in, the verified
// copy starts with -update from its private folder, the answer is
// "updating", and the launcher ends by itself moments later.
TEST(Update, UpdateNowShowsProgressStartsTheNewCopyAndQuits) {
  Portal portal;
  Machine m;
  auto l = m.start(portal, portal.url("/launcher/release.json"));
  std::string panel = m.panel();
  ASSERT_FALSE(panel.empty()) << readFile(m.log());

  // A first download stalls halfway for ten minutes: long enough to watch
  // its progress on the event stream. Then the page that asked goes away,
  // and with its last caller gone the download ends.
  const std::string release = "version=1.2.18&file=" + std::string(tarn::build::standInExe());
  const auto size = static_cast<int64_t>(fs::file_size(tarn::build::standInExe()));
  portal.publish(release + "&pause_ms=600000");
  ASSERT_TRUE(waitFor(
      [&] { return nlohmann::json::parse(http("GET", panel, "/meta").body)["update_version"] == "1.2.18"; }));
  auto updateProgress = [&]() -> std::optional<nlohmann::json> {
    EventStream ev(panel);
    auto doc = ev.firstEvent();
    if (!doc) return std::nullopt;
    auto j = nlohmann::json::parse(*doc, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j.contains("update_progress") ? j["update_progress"] : nlohmann::json();
  };
  nlohmann::json progress;
  {
    OpenRequest stalled("POST", panel, "/update/run");
    EXPECT_TRUE(waitFor([&] {
      auto p = updateProgress();
      if (p) progress = *p;
      return p && progress.is_object() && progress["received"] == size / 2;
    })) << progress.dump();
    EXPECT_EQ(progress["total"], size);
  }
  EXPECT_TRUE(waitFor([&] {
    auto p = updateProgress();
    return p && p->is_null();
  }));

  // The same release (the launcher keeps its manifest for an hour), no
  // longer stalled for a new download.
  portal.publish(release);
  Reply r = http("POST", panel, "/update/run");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "updating");
  ASSERT_TRUE(waitFor([&] { return fs::exists(m.record()); }));
  auto started = lines(readFile(m.record()));
  ASSERT_EQ(started.size(), 3u);
  EXPECT_TRUE(started[0].starts_with("cwd " + m.tmp().string() + "/tarn-update-")) << started[0];
  EXPECT_EQ(started[1], "arg " + started[0].substr(4) + "/tarn-launcher-1.2.18");
  EXPECT_EQ(started[2], "arg -update");

  // The answer came first; the launcher then quits on its own.
  EXPECT_EQ(l->wait(), 0);
}

}  // namespace
}  // namespace tarn::e2e
