// The once-a-second sample of the tunnel's figures and what the
// diagnostics panel reads: the latest sample, ten minutes of history, the
// ends of recent legs and the leg up now. The figures are bumped on the
// loop without locks; take, also on the loop, copies them under the one
// lock, so a reader on another thread never touches the figures themselves.
#pragma once
#include "base/common.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/diag.h"
#include "tunnel/figures.h"
#include "tunnel/leg.h"

namespace tarn::tunnel {

class Sampler {
 public:
  explicit Sampler(Figures& figures) : figures_(figures) {}

  // Once the flows are bound: their ports, for a report before the first
  // sample.
  void flowsBound();
  // On the loop: one sample, with the current leg's transport counts.
  void take(const Leg* current);
  // On the loop: a leg authenticated, before it is published (so a reader
  // never sees it up with the previous leg's front); a leg dropped; a leg
  // that ended with the hint shown for it.
  void legUp(const Leg& leg);
  void legDown(const Leg& leg);
  // Also for a leg that moved its connection to a new local port: the
  // reconnects list shows both.
  void legEnded(const std::string& hint);

  // Any thread. up and since (steady-clock ns) describe the current leg.
  Report report(bool up, int64_t since) const;
  std::optional<Sample> latest() const;

 private:
  Figures& figures_;
  bool sampledUp_ = false;  // the previous sample saw a leg (loop only)

  mutable std::mutex mu_;
  History history_;
  std::optional<Sample> current_;
  std::vector<FlowCount> flowsSeen_;
  std::vector<LegEnd> legEnds_;  // oldest first, at most kReconnectsKept
  LegInfo legInfo_;              // upMs unused: taken from the leg's start
  uint64_t legsSeen_ = 0;
};

}  // namespace tarn::tunnel
