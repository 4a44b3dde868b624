// The once-a-second sample of the tunnel's counters. The counters are
// bumped on the loop without locks; this timer, also on the loop, copies
// them into the published sample and the history under a short lock, so a
// reader on another thread never touches the counters themselves.
#include "base/common.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tunnel/idle.h"
#include "tunnel/tunnel.h"

namespace tarn::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kSampleEvery = 1s;

// Sample and reconnect times are shown to a person: the wall clock.
int64_t unixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// "tarn-relay/6" → 6; 0 when the name carries no version.
int protocolOf(std::string_view alpn) {
  auto slash = alpn.rfind('/');
  if (slash == std::string_view::npos) return 0;
  int v = 0;
  for (char c : alpn.substr(slash + 1)) {
    if (c < '0' || c > '9' || v > 100000) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

awaitable<void> Tunnel::diagTicker() {
  // g++ 12 miscompiles a co_await inside a loop's condition: plain steps.
  for (;;) {
    takeSample();
    const bool going = co_await sleep(kSampleEvery);
    if (!going) break;
  }
}

void Tunnel::takeSample() {
  const Figures& f = figures_;
  quic::ConnStats leg;
  if (leg_) leg = leg_->conn().stats();
  Sample s;
  s.t = unixMs();
  s.up = bool(leg_);
  s.rttUs = micros(leg.smoothedRTT);
  s.rttLatestUs = micros(leg.latestRTT);
  s.rttVarUs = micros(leg.rttVar);
  s.packetsSent = f.pastLegs.packetsSent + leg.packetsSent;
  s.packetsLost = f.pastLegs.packetsLost + leg.packetsLost;
  s.datagramsSent = f.datagramsSent;
  s.datagramsReceived = f.datagramsReceived;
  s.droppedQueueFull = f.pastLegs.queueFull + leg.queueFull;
  s.droppedTooLarge = f.pastLegs.tooLarge + leg.tooLarge + f.tooLargeOurs;
  s.droppedReassemblyExpired = f.reassemblyExpired;
  s.bulkFrames = f.bulkFrames;
  s.bytesUp = f.bytesUp;
  s.bytesDown = f.bytesDown;

  std::lock_guard lk(diagMu_);
  current_ = s;
  // The history covers the time legs were up, and the second each ended.
  if (s.up || sampledUp_) history_.push(s);
  sampledUp_ = s.up;
  // Same size every time: assignment reuses the storage.
  std::copy(f.flows.begin(), f.flows.end(), flowsSeen_.begin());
}

// Before the leg is published, so a reader never sees it up with the
// previous leg's front.
void Tunnel::legUp(const std::string& front, std::string_view alpn) {
  ++figures_.legsMade;
  std::lock_guard lk(diagMu_);
  legInfo_.front = front;
  legInfo_.protocol = protocolOf(alpn);
  legsSeen_ = figures_.legsMade;
}

// A leg is being dropped: its transport's counts stay in the run's totals.
void Tunnel::legDown(const Leg& gone) {
  quic::ConnStats s = gone.conn().stats();
  Figures& f = figures_;
  f.pastLegs.packetsSent += s.packetsSent;
  f.pastLegs.packetsLost += s.packetsLost;
  f.pastLegs.queueFull += s.queueFull;
  f.pastLegs.tooLarge += s.tooLarge;
}

void Tunnel::legEnded(const std::string& hint) {
  std::lock_guard lk(diagMu_);
  if (legEnds_.size() == kReconnectsKept) legEnds_.erase(legEnds_.begin());
  legEnds_.push_back(LegEnd{unixMs(), hint});
}

Report Tunnel::Diag() const {
  Report r;
  r.history.reserve(kHistorySamples);
  std::lock_guard lk(diagMu_);
  r.legUp = connected_.load();
  if (r.legUp) {
    r.leg = legInfo_;
    const int64_t since = connectedAt_.load();
    r.leg.upMs = since > 0 ? std::max<int64_t>(0, (steadyNanos() - since) / 1'000'000) : 0;
  }
  r.legsMade = legsSeen_;
  r.reconnects = legEnds_;
  r.haveCurrent = current_.has_value();
  if (current_) r.current = *current_;
  r.flows = flowsSeen_;
  for (size_t i = 0; i < history_.size(); ++i) r.history.push_back(history_[i]);
  return r;
}

std::optional<Sample> Tunnel::LatestSample() const {
  std::lock_guard lk(diagMu_);
  return current_;
}

}  // namespace tarn::tunnel
