// What the tunnel is told at construction. Zero values mean the defaults
// that New and the idle watchdog apply.
#pragma once
#include "base/common.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/source.h"

namespace tarn::tunnel {

struct Config {
  // Fixed front address (host:port): used when Fronts is absent, and as the
  // fallback when the source yields no address.
  std::string Front;
  // Where fronts come from; a source that is also a PinSource is asked
  // through CurrentWithPin. Absent: a fixed source over Front.
  std::shared_ptr<FrontSource> Fronts;
  // Pre-shared key, the credential of last resort.
  std::string PSK;
  // A fixed relay token.
  std::string Token;
  // The current relay token; a non-empty answer is preferred over Token.
  std::function<std::string()> TokenSource;
  // SPKI pin used when the source supplies none.
  std::string Pin;
  // The front's UDP knock port; 0 or less sends no knock.
  int KnockPort = 0;
  // The IP literal the local sockets bind to; "127.0.0.1" when empty.
  std::string LoopHost;
  // Per-flow local ports, indexed by flow id. Used only when it covers every
  // flow of the flow map; longer lists add flows.
  std::vector<int> LocalPorts;
  // Which flows also get a TCP listener; proto::TCPFlow when absent.
  std::function<bool(uint8_t)> TCPFlow;
  // The process's current limit on open descriptors, asked for each game
  // TCP connection: relays take at most a share of it. Absent or none: no
  // limit known.
  std::function<std::optional<uint64_t>()> DescriptorLimit;
  // Build a leg at start without waiting for demand.
  bool AutoConnect = false;
  // Quiet time after which a leg is dropped; 60 s when 0 or less.
  std::chrono::nanoseconds IdleTimeout{0};
  // Minimum age of a leg before it may be dropped; 90 s when 0 or less.
  std::chrono::nanoseconds InitialGrace{0};
};

// The source New uses when Fronts is absent: always the one address.
class staticSource final : public FrontSource {
 public:
  explicit staticSource(std::string addr) : addr_(std::move(addr)) {}
  std::string Current() override { return addr_; }
  void Rotate() override {}

 private:
  std::string addr_;
};

}  // namespace tarn::tunnel
