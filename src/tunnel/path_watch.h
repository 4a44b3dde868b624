// When a leg stops hearing its front. Decides, from what the connection
// reports of its path, when the path is suspect (move the connection to a
// fresh local port) and when it is dead (give the leg up and dial a new one
// at once). Pure: no I/O, no clock of its own; the leg passes the time and
// acts on the answer.
//
// Suspect: packets that ask for an answer have waited max(1 s, 3 PTOs)
// without a word from the front. Three PTOs is QUIC's own persistent-
// congestion span (RFC 9002, 7.6): loss recovery has probed three times
// in a row without an answer. The 1 s floor keeps loss, jitter and a busy
// front from ever looking like a dead path: an ack-eliciting packet is
// answered within one round trip plus 25 ms of ack delay, so a second of
// silence means many answers in a row were lost.
//
// Dead: after the move, still not a word for max(200 ms, 2 PTOs). The
// front answers a new path's first packets at once; two PTOs let one
// exchange be lost.
#pragma once
#include "base/common.h"

#include <chrono>
#include <optional>

namespace tarn::tunnel {

class PathWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = std::chrono::nanoseconds;

  static constexpr Duration kMinSilence = std::chrono::seconds(1);
  static constexpr int kSilencePTOs = 3;
  static constexpr Duration kMinMoveGrace = std::chrono::milliseconds(200);
  static constexpr int kMoveGracePTOs = 2;

  // What the connection tells of its path (quic::PathActivity).
  struct Path {
    TimePoint lastHeard{};                  // the front's last packet
    std::optional<TimePoint> waitingSince;  // unanswered since; none: nothing waits
    Duration pto{0};
  };

  enum class Act {
    none,
    move,     // move the connection to a fresh local port, then say moved()
    abandon,  // give the leg up
  };
  struct Verdict {
    Act act = Act::none;
    TimePoint lookAgain = TimePoint::max();  // the verdict cannot change before this
  };

  // The verdict at now; call again at lookAgain (or sooner).
  Verdict check(TimePoint now, const Path& p);
  // The connection could not be moved (the front takes no migrating
  // clients): the path is given up at once.
  Verdict cannotMove();

  static Duration silenceLimit(Duration pto);
  static Duration moveGrace(Duration pto);

 private:
  enum class State { watching, moved, abandoned };
  State state_ = State::watching;
  TimePoint movedAt_{};
};

}  // namespace tarn::tunnel
