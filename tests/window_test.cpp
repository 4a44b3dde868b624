// The native window's parts that need no display: the address it opens, the
// Controls holder shared with the control panel, and Run where no window
// can be shown (no display on Linux, no WebView2 runtime under Wine). The
// window itself is exercised under Xvfb by tests/e2e/window_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stop_token>

#include "window/controls.h"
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
