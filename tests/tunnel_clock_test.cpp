// The idle watchdog against a stepped wall clock (NTP, the player changing
// the time, resume from sleep). This process runs under libfaketime with the
// monotonic clocks left alone: the test steps the wall clock by writing an
// offset to the file libfaketime reads on every call.
#include "base/common.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/tunnel_harness.h"
#include "tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;
using namespace tarn::testing_support;
using tarn::tunnel::Config;

// The wall clock's offset for this process and its children; back to none
// when the test ends.
class WallClock {
 public:
  WallClock() {
    if (const char* f = std::getenv("FAKETIME_TIMESTAMP_FILE")) file_ = f;
  }
  ~WallClock() {
    if (!file_.empty()) step("+0");
  }
  bool steppable() const { return !file_.empty() && std::getenv("DONT_FAKE_MONOTONIC") != nullptr; }
  void step(const std::string& offset) const { std::ofstream(file_, std::ios::trunc) << offset << "\n"; }

 private:
  std::string file_;
};

std::chrono::seconds wallMinusSteady() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch() -
                                steady_clock::now().time_since_epoch());
}

struct StepCase {
  const char* name;
  const char* offset;  // the wall clock's step once the leg is up
  bool busy;           // game traffic every second, or none at all
};

// A busy leg stays through a step forward (a wall-clock watchdog would see
// two hours of silence); an idle one drops once its grace has passed on the
// steady clock, neither at once after a step forward nor two hours late
// after a step back.
TEST(TunnelClock, WallClockStepChangesNothing) {
  WallClock wall;
  if (!wall.steppable()) GTEST_SKIP() << "needs libfaketime (ctest runs this test under it)";
  const StepCase cases[] = {{"busy leg, clock forward", "+2h", true},
                            {"idle leg, clock forward", "+2h", false},
                            {"idle leg, clock back", "-2h", false}};
  for (const StepCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    wall.step("+0");
    LogTap log;
    Front front({});
    Config c = autoConfig(front);
    c.IdleTimeout = tc.busy ? 20s : 1ms;
    c.InitialGrace = tc.busy ? 1ms : 7s;
    Running r(c);
    ASSERT_TRUE(r.t);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.startConnected());
    Game g;
    ASSERT_TRUE(g.exchange(r.t->BoundPort(0), "hello"));

    const auto skewBefore = wallMinusSteady();
    wall.step(tc.offset);
    const auto stepped = wallMinusSteady() - skewBefore;
    ASSERT_GT(std::chrono::abs(stepped), 1h) << "the wall clock did not move";

    if (tc.busy) {
      // Traffic every 6 s against a 20-second quiet time, each pause past
      // one of the watchdog's 5-second ticks.
      for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(6s);
        ASSERT_TRUE(r.t->Connected()) << "a busy leg was dropped";
        g.send(r.t->BoundPort(0), "busy");
      }
      EXPECT_FALSE(log.has("tunnel: idle"));
    } else {
      ASSERT_TRUE(waitFor([&] { return !r.t->Connected(); }, 7s + patience)) << "an idle leg was kept";
      EXPECT_GE(std::chrono::steady_clock::now() - before, 7s) << "dropped inside its grace";
      EXPECT_TRUE(log.has("tunnel: idle - dropping the leg until traffic or Play\n"));
    }
    r.stop();
  }
}

}  // namespace
