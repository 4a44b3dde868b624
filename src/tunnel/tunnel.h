// The relay client: one local UDP socket per flow on 127.0.0.1 (plus TCP
// listeners for the flows that carry TCP too), carried over one QUIC
// connection to a front, a leg, that is built on demand and dropped again
// after a quiet spell.
//
// Everything that touches a socket or the leg runs on the tunnel's one
// event loop, driven by Run on its caller's thread. The public operations
// may be called from any thread.
//
//   auto t = tunnel::Tunnel::New(cfg);          // binds every local port
//   std::jthread run([&](std::stop_token s) { (*t)->Run(s); });
//   (*t)->Connect(); (*t)->WaitConnected({}, 12s);
#pragma once
#include "base/common.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "tunnel/config.h"
#include "tunnel/diag.h"

namespace tarn::tunnel {

class Tunnel {
 public:
  // Binds every flow's local socket (and TCP listener); dials nothing. A
  // port that cannot be bound fails New with nothing left bound, except a
  // browse port, which is logged and skipped.
  static Result<std::unique_ptr<Tunnel>> New(Config cfg);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The reconnect loop: drives the tunnel's event loop on the calling
  // thread until stop is requested. Called once.
  void Run(std::stop_token stop);

  // True while a leg is established.
  bool Connected() const;
  // Waits for a leg; times out with the last failure's hint, or with
  // "still connecting - try again in a moment". Does not ask for a leg.
  Status WaitConnected(std::stop_token stop, std::chrono::nanoseconds timeout);
  // Asks for a leg without waiting; merges with a request already pending.
  void Connect();
  // The latest smoothed round-trip time in whole ms (at least 1) while
  // connected; 0 without a leg or before the first report.
  int PingMs() const;
  // The last count the front pushed; 0 while there is no leg.
  int64_t Players() const;
  // Closes every local socket and listener. The leg ends with Run.
  void Close();

  // Called on the tunnel's thread with true when a leg is established and
  // with false when a leg attempt ends. Set before Run.
  std::function<void(bool)> OnStatus;

  // The local port a flow is bound on; 0 for a browse flow that could not
  // be bound or a flow beyond the list.
  int BoundPort(size_t flow) const;
  size_t NumSockets() const;

  // Datagrams from fronts not delivered because they named a local port no
  // game has sent from on that flow.
  uint64_t RefusedDeliveries() const;
  // Fragment bytes held for messages not yet complete.
  size_t HeldFragmentBytes() const;

  // The diagnostics as of the latest once-a-second sample, copied out.
  Report Diag() const;
  // The latest sample; nothing before Run took the first one.
  std::optional<Sample> LatestSample() const;

 private:
  struct Core;  // the event loop and the parts on it (tunnel.cpp)
  explicit Tunnel(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace tarn::tunnel
