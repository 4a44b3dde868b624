// The dead-path decision on made-up moments of the steady clock: when a
// leg's path becomes suspect, when it is given up, and that silences
// shorter than the limits never are.
#include "base/common.h"

#include <gtest/gtest.h>

#include "tunnel/path_watch.h"

namespace {

using namespace std::chrono_literals;
using tarn::tunnel::PathWatch;
using Act = PathWatch::Act;
using TimePoint = PathWatch::TimePoint;

const TimePoint t0 = TimePoint{} + 1000s;

PathWatch::Path waiting(TimePoint since, std::chrono::nanoseconds pto = 100ms, TimePoint heard = t0) {
  return {heard, since, pto};
}

TEST(PathWatch, Limits) {
  struct Case {
    std::chrono::nanoseconds pto, silence, grace;
  };
  const Case cases[] = {
      {0ms, 1s, 200ms},         // no estimate yet
      {30ms, 1s, 200ms},        // loopback, a LAN
      {150ms, 1s, 300ms},       // a long path
      {500ms, 1500ms, 1000ms},  // a very slow one: three PTOs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pto.count());
    EXPECT_EQ(PathWatch::silenceLimit(c.pto), c.silence);
    EXPECT_EQ(PathWatch::moveGrace(c.pto), c.grace);
  }
}

TEST(PathWatch, SilenceShorterThanTheLimitChangesNothing) {
  PathWatch w;
  // Nothing waiting: nothing to suspect, look again a whole limit later.
  auto v = w.check(t0, {t0, std::nullopt, 100ms});
  EXPECT_EQ(v.act, Act::none);
  EXPECT_EQ(v.lookAgain, t0 + 1s);
  // Waiting 999 ms, answered, waiting again: never a move.
  v = w.check(t0 + 999ms, waiting(t0));
  EXPECT_EQ(v.act, Act::none);
  EXPECT_EQ(v.lookAgain, t0 + 1s);
  v = w.check(t0 + 1500ms, waiting(t0 + 1000ms, 100ms, t0 + 1000ms));
  EXPECT_EQ(v.act, Act::none);
  EXPECT_EQ(v.lookAgain, t0 + 2s);
}

TEST(PathWatch, SilentPathIsMovedThenGivenUp) {
  PathWatch w;
  auto v = w.check(t0 + 1s, waiting(t0));
  EXPECT_EQ(v.act, Act::move);
  EXPECT_EQ(v.lookAgain, t0 + 1200ms);
  // Still silent inside the grace: wait.
  v = w.check(t0 + 1100ms, waiting(t0));
  EXPECT_EQ(v.act, Act::none);
  EXPECT_EQ(v.lookAgain, t0 + 1200ms);
  v = w.check(t0 + 1200ms, waiting(t0));
  EXPECT_EQ(v.act, Act::abandon);
  // Given up once.
  EXPECT_EQ(w.check(t0 + 5s, waiting(t0)).act, Act::none);
}

TEST(PathWatch, AnswerAfterTheMoveKeepsTheLeg) {
  PathWatch w;
  ASSERT_EQ(w.check(t0 + 1s, waiting(t0)).act, Act::move);
  // The front answered on the new path 50 ms later: watching again, and a
  // later silence is suspected afresh.
  auto v = w.check(t0 + 1300ms, {t0 + 1050ms, std::nullopt, 100ms});
  EXPECT_EQ(v.act, Act::none);
  v = w.check(t0 + 1400ms, waiting(t0 + 1300ms, 100ms, t0 + 1050ms));
  EXPECT_EQ(v.act, Act::none);
  EXPECT_EQ(v.lookAgain, t0 + 2300ms);
  EXPECT_EQ(w.check(t0 + 2300ms, waiting(t0 + 1300ms, 100ms, t0 + 1050ms)).act, Act::move);
}

TEST(PathWatch, FrontThatTakesNoMoveIsGivenUpAtOnce) {
  PathWatch w;
  ASSERT_EQ(w.check(t0 + 1s, waiting(t0)).act, Act::move);
  EXPECT_EQ(w.cannotMove().act, Act::abandon);
  EXPECT_EQ(w.check(t0 + 2s, waiting(t0)).act, Act::none);
}

}  // namespace
