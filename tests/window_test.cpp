// The native window's parts that need no display: the address it opens, the
// Controls holder shared with the control panel, and Run where no window
// can be shown (no display on Linux, no WebView2 runtime under Wine). The
// window itself is exercised under Xvfb by tests/e2e/window_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <memory>
#include <stop_token>

#include "window/controls.h"
#include "window/runtime_choice.h"
#include "window/window.h"

namespace tarn::window {
namespace {

TEST(Window, NavigationAddsTheNativeParameter) {
  struct Case {
    const char* url;
    const char* nav;
  } cases[] = {
      {"http://127.0.0.1:7779", "http://127.0.0.1:7779?native=1"},
      {"http://127.0.0.1:7779/", "http://127.0.0.1:7779/?native=1"},
      {"http://127.0.0.1:7779/?tab=bramble", "http://127.0.0.1:7779/?tab=bramble&native=1"},
      {"http://[::1]:40000", "http://[::1]:40000?native=1"},
      {"http://127.0.0.1:7779/?", "http://127.0.0.1:7779/?&native=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(navigationURL(c.url), c.nav) << c.url;
}

TEST(WindowRuntime, ChannelsInTheLoadersOrder) {
  using enum Channel;
  EXPECT_EQ(channelOrder(""), (std::vector<Channel>{stable, beta, dev, canary}));
  EXPECT_EQ(channelOrder("0"), (std::vector<Channel>{stable, beta, dev, canary}));
  EXPECT_EQ(channelOrder("1"), (std::vector<Channel>{canary, dev, beta, stable}));
  EXPECT_EQ(channelClientId(stable), "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
}

TEST(WindowRuntime, VersionsBelowTheLoadersMinimumAreRefused) {
  struct Case {
    const char* version;
    bool ok;
  } cases[] = {
      {"86.0.616.0", true},    {"120.0.2210.91", true}, {"86.0.616.1", true}, {"87", true},
      {"86.0.615.99", false},  {"80.0.361.48", false},  {"86", false},        {"", false},
      {"86.0.616.0.1", false}, {"86.x.616.0", false},   {"beta", false},      {"86..616", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeRecentEnough(c.version), c.ok) << c.version;
}

TEST(WindowRuntime, EnvironmentOverrides) {
  const std::map<std::string, std::string> vars = {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "D:\\wv2"},
                                                   {"WEBVIEW2_USER_DATA_FOLDER", "D:\\data"},
                                                   {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"}};
  auto ov = runtimeOverrides([&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
  EXPECT_EQ(ov.browserFolder, "D:\\wv2");
  EXPECT_EQ(ov.userDataFolder, "D:\\data");
  EXPECT_EQ(ov.channelPreference, "1");
}

TEST(WindowRuntime, TheFirstUsableRuntimeIsChosen) {
  const RuntimeCandidate good{"C:\\wv\\120.0.2210.91", "120.0.2210.91", true};
  const RuntimeCandidate old{"C:\\wv\\80.0.361.48", "80.0.361.48", true};
  const RuntimeCandidate empty{"C:\\wv\\121.0.0.1", "121.0.0.1", false};
  struct Case {
    std::vector<RuntimeCandidate> found;
    std::optional<std::size_t> chosen;
    std::string problem;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{good}, 0, ""},
      {{old, good}, 1, ""},
      {{empty, old}, std::nullopt, "no EmbeddedBrowserWebView.dll in C:\\wv\\121.0.0.1"},
      {{old}, std::nullopt, "version 80.0.361.48 in C:\\wv\\80.0.361.48 is older than 86.0.616.0"},
      {{{"C:\\wv", "", true}}, std::nullopt, "no version for C:\\wv"},
  };
  for (const auto& c : cases) {
    RuntimeChoice got = chooseRuntime(c.found);
    EXPECT_EQ(got.chosen, c.chosen) << c.problem;
    EXPECT_EQ(got.problem, c.problem);
  }
}

// Records what the control panel asked of it; an operation may call back
// into the holder, as a window closing itself does.
struct Recorder : controlImpl {
  Controls* ctl = nullptr;
  std::atomic<int> closes{0}, drags{0}, minimizes{0};
  void Close() override {
    ++closes;
    // Would deadlock if the holder's lock were held during the operation.
    ctl->set(nullptr);
  }
  void Drag() override {
    ++drags;
    EXPECT_TRUE(ctl->Active());
  }
  void Minimize() override { ++minimizes; }
};

TEST(Window, ControlsWithoutAWindowDoNothing) {
  Controls ctl;
  EXPECT_FALSE(ctl.Active());
  ctl.Minimize();
  ctl.Drag();
  ctl.Close();
  EXPECT_FALSE(ctl.Active());
}

TEST(Window, ControlsReachTheLiveWindowOnlyWhileItRuns) {
  Controls ctl;
  auto rec = std::make_shared<Recorder>();
  rec->ctl = &ctl;
  ctl.set(rec);
  EXPECT_TRUE(ctl.Active());
  ctl.Minimize();
  ctl.Drag();
  EXPECT_EQ(rec->minimizes, 1);
  EXPECT_EQ(rec->drags, 1);
  ctl.Close();  // the window empties the holder while the call runs
  EXPECT_EQ(rec->closes, 1);
  EXPECT_FALSE(ctl.Active());
  ctl.Close();
  ctl.Minimize();
  EXPECT_EQ(rec->closes, 1);
  EXPECT_EQ(rec->minimizes, 1);
}

// Where no window can be shown, Run says so with its one error and leaves
// the Controls as they were, whatever the stop signal's state.
TEST(Window, RunWithoutAHostFailsCleanly) {
  if (Available()) GTEST_SKIP() << "a window can be shown here";
  Options o{.URL = "http://127.0.0.1:7779",
            .Title = "TARN Launcher",
            .Width = 1140,
            .Height = 560,
            .Fixed = true,
            .IconID = 32512};
  for (bool stopped : {false, true}) {
    std::stop_source stop;
    if (stopped) stop.request_stop();
    Controls ctl;
    auto st = window::Run(stop.get_token(), &ctl, o);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "webview2: window creation failed");
    EXPECT_FALSE(ctl.Active());
    EXPECT_FALSE(window::Run(stop.get_token(), nullptr, o).has_value());
  }
}

}  // namespace
}  // namespace tarn::window
