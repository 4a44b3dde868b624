// The once-a-second sample of the tunnel's figures.
#include "base/common.h"

#include "tunnel/sampler.h"

#include <algorithm>
#include <chrono>

#include "tunnel/idle.h"

namespace tarn::tunnel {

namespace {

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

void Sampler::flowsBound() {
  std::lock_guard lk(mu_);
  flowsSeen_ = figures_.flows;
}

void Sampler::take(const Leg* current) {
  const Figures& f = figures_;
  quic::ConnStats leg;
  if (current) leg = current->conn().stats();
  Sample s;
  s.t = unixMs();
  s.up = current != nullptr;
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

  std::lock_guard lk(mu_);
  current_ = s;
  // The history covers the time legs were up, and the second each ended.
  if (s.up || sampledUp_) history_.push(s);
  sampledUp_ = s.up;
  // Same size every time but the first: assignment reuses the storage.
  flowsSeen_.assign(f.flows.begin(), f.flows.end());
}

void Sampler::legUp(const Leg& leg) {
  ++figures_.legsMade;
  std::lock_guard lk(mu_);
  legInfo_.front = leg.front();
  legInfo_.protocol = protocolOf(leg.conn().alpn());
  legsSeen_ = figures_.legsMade;
}

// The leg's transport counts stay in the run's totals.
void Sampler::legDown(const Leg& leg) {
  quic::ConnStats s = leg.conn().stats();
  Figures& f = figures_;
  f.pastLegs.packetsSent += s.packetsSent;
  f.pastLegs.packetsLost += s.packetsLost;
  f.pastLegs.queueFull += s.queueFull;
  f.pastLegs.tooLarge += s.tooLarge;
}

void Sampler::legEnded(const std::string& hint) {
  std::lock_guard lk(mu_);
  if (legEnds_.size() == kReconnectsKept) legEnds_.erase(legEnds_.begin());
  legEnds_.push_back(LegEnd{unixMs(), hint});
}

Report Sampler::report(bool up, int64_t since) const {
  Report r;
  r.history.reserve(kHistorySamples);
  std::lock_guard lk(mu_);
  r.legUp = up;
  if (r.legUp) {
    r.leg = legInfo_;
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

std::optional<Sample> Sampler::latest() const {
  std::lock_guard lk(mu_);
  return current_;
}

}  // namespace tarn::tunnel
