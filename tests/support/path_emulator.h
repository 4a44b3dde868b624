// A player's network in user space, for tests and benchmarks: a UDP relay
// between the launcher and a front that works like a home router's NAT (one
// upstream socket per client address) and, while it runs, delays, jitters,
// drops, duplicates and reorders datagrams, blacks out, re-addresses its
// mappings and drops datagrams above a path MTU. Deterministic for a seed:
// one generator per direction, a fixed number of draws per datagram, in
// arrival order, so the k-th datagram each way always meets the same fate.
#pragma once
#include "base/common.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tarn::testing_support {

struct PathDirection {
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds jitter{0};  // uniform in [-jitter, +jitter], never below zero total delay
  double loss = 0;                      // probability 0..1
  double duplicate = 0;                 // probability 0..1
  double reorder = 0;                   // probability that a datagram is held back an extra delay
};

struct PathSettings {
  PathDirection up;            // launcher -> front
  PathDirection down;          // front -> launcher
  std::size_t maxPayload = 0;  // 0: no limit; else UDP payloads above it are dropped (path MTU)
};

// Datagrams taken in and handed on in each direction. A datagram lost,
// blacked out or too large counts as dropped (answers to a closed mapping
// never reach the relay: the system drops them); each copy made counts as
// duplicated and goes out or is dropped like the rest. Nothing is on its way
// when upIn + downIn + duplicated == upOut + downOut + dropped.
struct PathCounters {
  std::uint64_t upIn, upOut, downIn, downOut, dropped, rebinds;
  std::uint64_t duplicated = 0;
  bool settled() const { return upIn + downIn + duplicated == upOut + downOut + dropped; }
};

class PathEmulator {
 public:
  // Listens on 127.0.0.1 (port 0 = any) and relays to `target` like a NAT: one upstream socket per
  // client address. Runs on a thread of its own; the destructor stops it and closes everything.
  static std::expected<std::unique_ptr<PathEmulator>, std::string> start(const sockaddr_in& target,
                                                                         std::uint64_t seed,
                                                                         std::uint16_t port = 0);
  ~PathEmulator();
  PathEmulator(const PathEmulator&) = delete;
  PathEmulator& operator=(const PathEmulator&) = delete;

  std::uint16_t port() const;
  // Applies to datagrams that arrive from now on; those on their way keep
  // the delay they were given.
  void set(const PathSettings&);
  // Drops everything, both ways (datagrams on their way included), until
  // switched off.
  void blackout(bool on);
  // Every client mapping gets a fresh upstream socket; old ones are closed,
  // so answers to the old source port are lost (NAT rebinding). Done when it
  // returns.
  void rebind();
  PathCounters counters() const;

  struct Impl;

 private:
  explicit PathEmulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The path to one development or peer front: an emulator before its QUIC
// port and, when it has one, another before its knock port, both under the
// same settings, blackout and rebinding (the knock's decisions come from a
// generator of their own, so a knock never shifts the QUIC datagrams'
// fates). Point the tunnel at front() and knockPort() instead of the front's
// own addresses.
class FrontPath {
 public:
  // quicPort and knockPort are the front's on 127.0.0.1; knockPort <= 0: none.
  static std::expected<std::unique_ptr<FrontPath>, std::string> start(int quicPort, int knockPort,
                                                                      std::uint64_t seed);

  std::string front() const;  // "127.0.0.1:<port>" of the emulated QUIC port
  int knockPort() const;      // the emulated knock port; 0 without one
  void set(const PathSettings&);
  void blackout(bool on);
  void rebind();
  PathEmulator& quic() { return *quic_; }
  PathCounters counters() const { return quic_->counters(); }  // of the QUIC port's path

 private:
  std::unique_ptr<PathEmulator> quic_;
  std::unique_ptr<PathEmulator> knock_;
};

}  // namespace tarn::testing_support
