// The game-facing side of the tunnel: one UDP socket per flow on the loop
// address, a TCP listener for the flows that also carry TCP, the ports each
// flow's games send from, and the readers that take datagrams off the
// sockets in batches. Knows nothing of QUIC: game datagrams go to an Uplink,
// accepted TCP connections (as many as the caps allow) to a handler, and
// answers come back through deliver. Lives on the tunnel's loop; bound once, closed once.
#pragma once
#include "base/common.h"

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "tunnel/config.h"
#include "tunnel/figures.h"
#include "tunnel/leg.h"

namespace tarn::tunnel {

// Where game datagrams go.
class Uplink {
 public:
  enum class Taken { noLeg, datagram, bulk };
  virtual ~Uplink() = default;
  // Datagrams read together leave together: what is sent between the two
  // calls may share packets. Never held across a wait.
  virtual void beginBatch() = 0;
  virtual void endBatch() = 0;
  // One game datagram: sent as datagram frames, or to be sent with
  // sendBulk (too large for a datagram), or dropped for want of a leg.
  virtual Taken send(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) = 0;
  virtual boost::asio::awaitable<void> sendBulk(uint8_t flow, uint16_t srcPort,
                                                std::span<const uint8_t> payload) = 0;
};

// A relayed game TCP connection's place under the caps on such connections:
// held for as long as the relay lasts, given back when dropped. The counts
// live on the tunnel's loop, like everything here.
class TCPSlot {
 public:
  struct Counts {
    std::vector<int> perFlow;
    int total = 0;
  };
  TCPSlot() = default;
  TCPSlot(std::shared_ptr<Counts> counts, uint8_t flow);
  TCPSlot(TCPSlot&&) noexcept = default;
  TCPSlot& operator=(TCPSlot&&) = delete;
  ~TCPSlot();

 private:
  std::shared_ptr<Counts> counts_;  // outlives the Flows when a relay does
  uint8_t flow_ = 0;
};

class Flows {
 public:
  using TCPHandler = std::function<void(boost::asio::ip::tcp::socket, uint8_t flow, TCPSlot slot)>;

  // Binds every flow's sockets (and TCP listeners) and starts their readers.
  // A port that cannot be bound fails with nothing left bound, except a
  // browse port, which is logged and skipped.
  static Result<std::unique_ptr<Flows>> Bind(boost::asio::io_context& io, const Config& cfg, Figures& figures,
                                             Uplink& up, TCPHandler onTCP);
  ~Flows();
  Flows(const Flows&) = delete;
  Flows& operator=(const Flows&) = delete;

  // Hands an answer from the front to the game on that flow.
  Delivery deliver(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);
  // Closes every socket and listener, which ends their readers.
  void close();

  // The local port a flow is bound on; 0 for a browse flow that could not
  // be bound or a flow beyond the list.
  int boundPort(size_t flow) const;
  size_t size() const { return socks_.size(); }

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

  Flows(boost::asio::io_context& io, const Config& cfg, Figures& figures, Uplink& up, TCPHandler onTCP);
  Status bindAll(const Config& cfg);
  std::unique_ptr<udp::socket> bindUDP(int port, Error& err);
  std::unique_ptr<tcp::acceptor> listenTCP(int port, Error& err);
  boost::asio::awaitable<void> loopReader(loopSock& s);
  boost::asio::awaitable<void> tcpAccept(tcp::acceptor& ln, uint8_t flow);
  // A slot for one more connection on flow; none when a cap is reached.
  std::optional<TCPSlot> takeTCPSlot(uint8_t flow);

  boost::asio::io_context& io_;
  Figures& figures_;
  Uplink& up_;
  TCPHandler onTCP_;
  std::function<std::optional<uint64_t>()> descriptorLimit_;
  std::shared_ptr<TCPSlot::Counts> tcpCounts_ = std::make_shared<TCPSlot::Counts>();
  boost::asio::ip::address loopIP_;
  std::vector<loopSock> socks_;
  std::vector<std::unique_ptr<tcp::acceptor>> tcpLns_;
};

}  // namespace tarn::tunnel
