#include "base/common.h"

#include "tunnel/path_watch.h"

#include <algorithm>

namespace tarn::tunnel {

PathWatch::Duration PathWatch::silenceLimit(Duration pto) {
  return std::max(kMinSilence, kSilencePTOs * pto);
}

PathWatch::Duration PathWatch::moveGrace(Duration pto) {
  return std::max(kMinMoveGrace, kMoveGracePTOs * pto);
}

PathWatch::Verdict PathWatch::check(TimePoint now, const Path& p) {
  if (state_ == State::moved) {
    // Any word from the front since the move: the new path works.
    if (p.lastHeard > movedAt_) {
      state_ = State::watching;
    } else {
      const TimePoint giveUp = movedAt_ + moveGrace(p.pto);
      if (now < giveUp) return {Act::none, giveUp};
      state_ = State::abandoned;
      return {Act::abandon, TimePoint::max()};
    }
  }
  if (state_ == State::abandoned) return {Act::none, TimePoint::max()};

  const Duration limit = silenceLimit(p.pto);
  // Nothing waits: a silence starting now is due no sooner than limit.
  if (!p.waitingSince) return {Act::none, now + limit};
  const TimePoint due = *p.waitingSince + limit;
  if (now < due) return {Act::none, due};
  state_ = State::moved;
  movedAt_ = now;
  return {Act::move, now + moveGrace(p.pto)};
}

PathWatch::Verdict PathWatch::cannotMove() {
  state_ = State::abandoned;
  return {Act::abandon, TimePoint::max()};
}

}  // namespace tarn::tunnel
