// The relay client: one local UDP socket per flow on 127.0.0.1 (plus TCP
// listeners for the flows that carry TCP too), carried over one QUIC
// connection to a front, a leg, that is built on demand and dropped again
// after a quiet spell.
//
// Everything that touches a socket or the leg runs on the tunnel's one
// io_context, driven by Run on its caller's thread. The public operations
// may be called from any thread: they read atomics or post to the loop.
//
//   auto t = tunnel::Tunnel::New(cfg);          // binds every local port
//   std::jthread run([&](std::stop_token s) { (*t)->Run(s); });
//   (*t)->Connect(); (*t)->WaitConnected({}, 12s);
#pragma once
#include "base/common.h"

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "quic/conn.h"
#include "tunnel/config.h"
#include "tunnel/diag.h"
#include "tunnel/figures.h"
#include "tunnel/leg.h"
#include "tunnel/worker.h"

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

  // The reconnect loop: drives the tunnel's io_context on the calling
  // thread until stop is requested. Called once.
  void Run(std::stop_token stop);

  // True while a leg is established.
  bool Connected() const { return connected_.load(); }
  // Waits for a leg; times out with the last failure's hint, or with
  // "still connecting - try again in a moment". Does not ask for a leg.
  Status WaitConnected(std::stop_token stop, std::chrono::nanoseconds timeout);
  // Asks for a leg without waiting; merges with a request already pending.
  void Connect();
  // The latest smoothed round-trip time in whole ms (at least 1) while
  // connected; 0 without a leg or before the first report.
  int PingMs() const;
  // The last count the front pushed; 0 while there is no leg.
  int64_t Players() const { return figures_.players.load(); }
  // Closes every local socket and listener. The leg ends with Run.
  void Close();

  // Called on the tunnel's thread with true when a leg is established and
  // with false when a leg attempt ends. Set before Run.
  std::function<void(bool)> OnStatus;

  // The local port a flow is bound on; 0 for a browse flow that could not
  // be bound or a flow beyond the list.
  int BoundPort(size_t flow) const;
  size_t NumSockets() const { return socks_.size(); }

  // Datagrams from fronts not delivered because they named a local port no
  // game has sent from on that flow.
  uint64_t RefusedDeliveries() const { return figures_.refused.load(std::memory_order_relaxed); }
  // Fragment bytes held for messages not yet complete.
  size_t HeldFragmentBytes() const { return figures_.reassemblyHeld.load(std::memory_order_relaxed); }

  // The diagnostics as of the latest once-a-second sample, copied out.
  Report Diag() const;
  // The latest sample; nothing before Run took the first one.
  std::optional<Sample> LatestSample() const;

 private:
  using udp = boost::asio::ip::udp;
  using tcp = boost::asio::ip::tcp;
  struct loopSock {
    uint8_t flow = 0;
    int port = 0;
    std::unique_ptr<udp::socket> pc;    // none: a browse port that could not be bound
    std::optional<udp::endpoint> last;  // the most recent local sender
    // Every port a game has sent from on this flow: the only ports answers
    // from the front are delivered to. None before the flow's first datagram.
    std::unique_ptr<std::bitset<65536>> senders;
  };

  explicit Tunnel(Config cfg);

  // Binding (tunnel.cpp).
  Status bindAll();
  // One flow's sockets on the loop address; nothing and err on failure.
  std::unique_ptr<udp::socket> bindUDP(int port, Error& err);
  std::unique_ptr<tcp::acceptor> listenTCP(int port, Error& err);
  void closeAll();

  // The reconnect loop and its waits (run.cpp).
  awaitable<void> runLoop();
  void beginStop();
  awaitable<bool> waitDemand();
  awaitable<bool> sleep(std::chrono::nanoseconds d);
  template <class T>
  awaitable<std::optional<T>> offload(std::function<T()> fn);
  // Makes the candidate the current leg, or drops the current one.
  void publish();
  void unpublish();
  void setHint(std::string h);
  std::string hint() const;

  // One leg from the choice of front to its end.
  awaitable<Error> runLeg();
  std::string currentToken() const;

  // Local flow sockets (loopsock.cpp).
  awaitable<void> loopReader(loopSock& s);
  bool fromGame(loopSock& s, const udp::endpoint& from, std::span<const uint8_t> d);
  quic::Conn::SendGroup groupSends() const;
  bool sendToFront(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);
  awaitable<void> sendBulk(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);
  Delivery deliver(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);

  // Diagnostics (diag_sample.cpp).
  awaitable<void> diagTicker();
  void takeSample();
  void legUp(const std::string& front, std::string_view alpn);
  void legDown(const Leg& leg);
  void legEnded(const std::string& hint);

  // Game traffic keeps a leg (idle.cpp).
  void stampActivity();

  // The game's TCP connections (tcp.cpp).
  awaitable<void> tcpAccept(tcp::acceptor& ln, uint8_t flow);
  awaitable<void> tcpConn(tcp::socket sock, uint8_t flow);
  awaitable<bool> waitLeg(quic::Deadline deadline);

  // Declared first so that it outlives every socket, timer and coroutine.
  boost::asio::io_context io_{1};
  Config cfg_;
  std::vector<loopSock> socks_;
  std::vector<std::unique_ptr<tcp::acceptor>> tcpLns_;
  boost::asio::ip::address loopIP_;

  // The current leg, and the one being dialled; touched on the loop only.
  // connected_ mirrors the current one for other threads.
  std::unique_ptr<Leg> leg_;
  std::unique_ptr<Leg> candidate_;
  std::atomic<bool> connected_{false};
  // The datagram budget the last leg left: it only shrinks, across legs.
  int64_t budget_ = frame::DefaultBudget;
  bool lastDroppedIdle_ = false;  // the last leg ended for idleness
  Figures figures_;
  std::shared_ptr<quic::TokenStore> tokens_;
  std::atomic<bool> demand_{false};
  std::atomic<int64_t> connectedAt_{0};  // steady-clock ns
  mutable std::mutex hintMu_;
  std::string lastHint_;

  // Waking Run when demand arrives, and ending every wait on stop.
  boost::asio::steady_timer demandTimer_{io_};
  std::set<boost::asio::steady_timer*> sleepers_;
  // TCP connections waiting for a leg, woken when one is published.
  std::set<boost::asio::steady_timer*> legWaiters_;
  bool stopping_ = false;
  std::stop_source loopStop_;

  // Who drives the loop, for Close from other threads.
  std::mutex runMu_;
  bool running_ = false;
  bool ran_ = false;

  // WaitConnected wakes on leg changes.
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;

  bool sampledUp_ = false;  // the previous sample saw a leg
  // What other threads read, refreshed once a second under diagMu_.
  mutable std::mutex diagMu_;
  History history_;
  std::optional<Sample> current_;
  std::vector<FlowCount> flowsSeen_;
  std::vector<LegEnd> legEnds_;  // oldest first, at most kReconnectsKept
  LegInfo legInfo_;              // upMs unused: taken from connectedAt_
  uint64_t legsSeen_ = 0;

  // Declared last: destroyed (and joined) first, while the loop still exists.
  Worker worker_;
};

}  // namespace tarn::tunnel
