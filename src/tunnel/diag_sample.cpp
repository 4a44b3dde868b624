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
  quic::ConnStats leg;
  if (conn_) leg = conn_.stats();
  Sample s;
  s.t = unixMs();
  s.up = bool(conn_);
  s.rttUs = micros(leg.smoothedRTT);
  s.rttLatestUs = micros(leg.latestRTT);
  s.rttVarUs = micros(leg.rttVar);
  s.packetsSent = pastLegs_.packetsSent + leg.packetsSent;
  s.packetsLost = pastLegs_.packetsLost + leg.packetsLost;
  s.datagramsSent = dgSent_;
  s.datagramsReceived = dgReceived_;
  s.droppedQueueFull = pastLegs_.queueFull + leg.queueFull;
  s.droppedTooLarge = pastLegs_.tooLarge + leg.tooLarge + tooLargeOurs_;
  s.droppedReassemblyExpired = reasmExpired_;
  s.bulkFrames = bulkFrames_;
  s.bytesUp = bytesUp_;
  s.bytesDown = bytesDown_;

  std::lock_guard lk(diagMu_);
  current_ = s;
  // The history covers the time legs were up, and the second each ended.
  if (s.up || sampledUp_) history_.push(s);
  sampledUp_ = s.up;
  // Same size every time: assignment reuses the storage.
  std::copy(flowCounts_.begin(), flowCounts_.end(), flowsSeen_.begin());
}

// Before the leg is published, so a reader never sees it up with the
// previous leg's front.
void Tunnel::legUp(const std::string& front, std::string_view alpn) {
  ++legsMade_;
  std::lock_guard lk(diagMu_);
  legInfo_.front = front;
  legInfo_.protocol = protocolOf(alpn);
  legsSeen_ = legsMade_;
}

// The leg in conn_ is being dropped: its transport's counts stay in the
// run's totals.
void Tunnel::legDown() {
  quic::ConnStats s = conn_.stats();
  pastLegs_.packetsSent += s.packetsSent;
  pastLegs_.packetsLost += s.packetsLost;
  pastLegs_.queueFull += s.queueFull;
  pastLegs_.tooLarge += s.tooLarge;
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
