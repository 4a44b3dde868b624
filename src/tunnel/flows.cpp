// The game-facing sockets: every datagram a game sends to a mirrored port
// goes to the uplink, and every answer comes back from that same port.
#include "base/common.h"

#include "tunnel/flows.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <mstcpip.h>
#include <winsock2.h>
#endif

#include "base/hostport.h"
#include "base/log.h"
#include "proto/table.h"
#include "quic/udp_batch.h"

namespace tarn::tunnel {

namespace asio = boost::asio;

namespace {

constexpr int kLocalReceiveBuffer = 1 << 20;
// Tries at finding a port free for both UDP and TCP when any port will do.
constexpr int kAnyPortAttempts = 20;
// Datagrams taken without waiting after a wake, so a busy flow costs one
// wake per burst while the other flows still get their turn.
constexpr int kBurst = 64;
// Pauses after a failed accept, doubling from the first to the last.
constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// Caps on relayed game TCP connections; one more is closed as soon as it is
// accepted. A game keeps one or a few connections to its server (one player
// per launcher), so 64 on one flow and 256 on all are far beyond any game's
// need, yet bound what a local program opening connections without end can
// take. And relays take at most a quarter of the descriptor limit (256 of
// the common 1024): the rest stays in reserve for the flows' sockets, a new
// leg's UDP socket, the panel's connections (at most 128) and the log.
constexpr int kTCPPerFlow = 64;
constexpr int kTCPTotal = 256;
constexpr uint64_t kTCPShareOfDescriptors = 4;

// Windows reports an ICMP port-unreachable as a receive error on the socket
// that sent the datagram; the game's port going away must not end a reader.
void noConnReset([[maybe_unused]] asio::ip::udp::socket& s) {
#ifdef _WIN32
  BOOL off = FALSE;
  DWORD got = 0;
  WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
#endif
}

std::string endpointText(const asio::ip::address& ip, int port) {
  return joinHostPort(ip.to_string(), std::to_string(port));
}

// Whether an accept error means the listener is gone (close) rather than a
// passing shortage (descriptors, memory) or a connection that failed
// before it was taken.
bool listenerGone(const asio::ip::tcp::acceptor& ln, const boost::system::error_code& ec) {
  return !ln.is_open() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_socket || ec == asio::error::invalid_argument;
}

}  // namespace

TCPSlot::TCPSlot(std::shared_ptr<Counts> counts, uint8_t flow) : counts_(std::move(counts)), flow_(flow) {
  ++counts_->perFlow[flow_];
  ++counts_->total;
}

TCPSlot::~TCPSlot() {
  if (!counts_) return;
  --counts_->perFlow[flow_];
  --counts_->total;
}

Flows::Flows(asio::io_context& io, const Config& cfg, Figures& figures, Uplink& up, TCPHandler onTCP)
    : io_(io), figures_(figures), up_(up), onTCP_(std::move(onTCP)), descriptorLimit_(cfg.DescriptorLimit) {}

Result<std::unique_ptr<Flows>> Flows::Bind(asio::io_context& io, const Config& cfg, Figures& figures,
                                           Uplink& up, TCPHandler onTCP) {
  std::unique_ptr<Flows> f(new Flows(io, cfg, figures, up, std::move(onTCP)));
  std::string host = cfg.LoopHost.empty() ? "127.0.0.1" : cfg.LoopHost;
  boost::system::error_code ec;
  f->loopIP_ = asio::ip::make_address(host, ec);
  if (ec) return fail("tunnel: bad loop host \"" + host + "\": " + ec.message());
  if (auto st = f->bindAll(cfg); !st) {
    f->close();
    return fail(st.error());
  }
  figures.flows.clear();
  for (size_t i = 0; i < f->socks_.size(); ++i) figures.flows.push_back(FlowCount{f->boundPort(i)});
  return f;
}

Flows::~Flows() { close(); }

Status Flows::bindAll(const Config& cfg) {
  const int mapped = proto::NumFlows();
  const size_t n = std::min<size_t>(std::max<size_t>(mapped, cfg.LocalPorts.size()), 256);
  const bool override = cfg.LocalPorts.size() >= size_t(mapped);
  socks_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto flow = uint8_t(i);
    int port = 0;
    if (override) {
      port = cfg.LocalPorts[i];
    } else {
      auto p = proto::PortForFlow(flow);
      if (!p) return fail(p.error());
      port = int(*p);
    }

    const bool tcpToo = cfg.TCPFlow(flow);
    std::unique_ptr<udp::socket> pc;
    std::unique_ptr<tcp::acceptor> ln;
    Error err;
    // Port 0 asks for any free port. The system picks a free UDP one, which
    // another program's TCP connection may hold: a TCP flow tries again.
    for (int attempt = 0; attempt < kAnyPortAttempts; ++attempt) {
      err = {};
      pc = bindUDP(port, err);
      if (!pc || !tcpToo) break;
      boost::system::error_code ec;
      ln = listenTCP(pc->local_endpoint(ec).port(), err);
      if (ln || port != 0) break;
      pc.reset();
    }
    if (!pc && proto::IsBrowseFlow(flow)) {
      logf("tunnel: skipping optional browse port {}: {}", port, err.text);
      socks_.push_back(loopSock{flow, port, nullptr, std::nullopt});
      continue;
    }
    if (!pc || (tcpToo && !ln)) return fail(std::move(err));

    boost::system::error_code ec;
    port = pc->local_endpoint(ec).port();
    socks_.push_back(loopSock{flow, port, std::move(pc), std::nullopt, nullptr});
    asio::co_spawn(io_, loopReader(socks_.back()), asio::detached);
    if (ln) {
      tcpLns_.push_back(std::move(ln));
      asio::co_spawn(io_, tcpAccept(*tcpLns_.back(), flow), asio::detached);
    }
  }
  return {};
}

std::unique_ptr<Flows::udp::socket> Flows::bindUDP(int port, Error& err) {
  const std::string where = endpointText(loopIP_, port);
  boost::system::error_code ec;
  auto pc = std::make_unique<udp::socket>(io_);
  if (port < 0 || port > 65535) {
    ec = asio::error::invalid_argument;
  } else {
    udp::endpoint at(loopIP_, uint16_t(port));
    pc->open(at.protocol(), ec);
    if (!ec) pc->bind(at, ec);
  }
  if (ec) {
    err = Error{"listen udp " + where + ": bind: " + ec.message()};
    return nullptr;
  }
  // Answers to the game go out with a non-blocking send from the loop; a
  // full socket buffer drops the answer instead of stalling every flow.
  pc->non_blocking(true, ec);
  // Room for a burst while the loop is busy elsewhere or not scheduled:
  // the system's default holds only a few hundred small datagrams, a few
  // milliseconds of a busy game. Only what is queued uses memory.
  pc->set_option(asio::socket_base::receive_buffer_size(kLocalReceiveBuffer), ec);
  noConnReset(*pc);
  return pc;
}

std::unique_ptr<Flows::tcp::acceptor> Flows::listenTCP(int port, Error& err) {
  boost::system::error_code ec;
  auto ln = std::make_unique<tcp::acceptor>(io_);
  tcp::endpoint at(loopIP_, uint16_t(port));
  ln->open(at.protocol(), ec);
#ifndef _WIN32
  // As other servers on POSIX do: a restart must not wait for TIME_WAIT.
  if (!ec) ln->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) ln->bind(at, ec);
  if (!ec) ln->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    err = Error{"listen tcp " + endpointText(loopIP_, port) + ": " + ec.message()};
    return nullptr;
  }
  return ln;
}

void Flows::close() {
  boost::system::error_code ec;
  for (auto& s : socks_) {
    if (s.pc) s.pc->close(ec);
  }
  for (auto& ln : tcpLns_) ln->close(ec);
}

int Flows::boundPort(size_t flow) const {
  if (flow >= socks_.size() || !socks_[flow].pc) return 0;
  return socks_[flow].port;
}

asio::awaitable<void> Flows::loopReader(loopSock& s) {
  // Made on the flow's first datagram: most flows never see one.
  std::unique_ptr<quic::ReceiveBatch> batch;
  asio::any_io_executor ex = io_.get_executor();
  for (;;) {
    // Wait for readiness, then take what is queued without waiting, a batch
    // per system call where the system allows: a waiting receive would
    // first try a read that mostly finds nothing.
    boost::system::error_code ec;
    co_await s.pc->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!s.pc->is_open()) co_return;
    if (!batch) batch = std::make_unique<quic::ReceiveBatch>();
    for (int taken = 0;;) {
      if (taken >= kBurst) {
        // A busy flow lets the others and the leg have their turn.
        co_await asio::post(ex, asio::use_awaitable);
        if (!s.pc->is_open()) co_return;
        taken = 0;
      }
      // ICMP reports of games that went away are passed over inside.
      taken += static_cast<int>(quic::receiveBatch(*s.pc, *batch));
      // Datagrams read together leave together: several to a packet, the
      // packets in one system call.
      up_.beginBatch();
      for (const quic::ReceiveBatch::Packet& p : batch->packets()) {
        s.last = p.from;
        if (!s.senders) s.senders = std::make_unique<std::bitset<65536>>();
        s.senders->set(p.from.port());
        figures_.stampActivity();
        const Uplink::Taken took = up_.send(s.flow, p.from.port(), p.bytes);
        if (took == Uplink::Taken::noLeg) continue;
        // Counted for both ways out: datagram frames or a bulk frame.
        if (s.flow < figures_.flows.size()) ++figures_.flows[s.flow].sent;
        ++figures_.datagramsSent;
        figures_.bytesUp += p.bytes.size();
        if (took == Uplink::Taken::datagram) continue;
        up_.endBatch();  // the bulk write may wait for the transport
        co_await up_.sendBulk(s.flow, p.from.port(), p.bytes);
        if (!s.pc->is_open()) co_return;
        up_.beginBatch();
      }
      up_.endBatch();
      // A drained queue: the next datagram wakes the wait.
      if (batch->drained()) break;
    }
  }
}

Delivery Flows::deliver(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (flow >= socks_.size()) return Delivery::dropped;
  loopSock& s = socks_[flow];
  if (!s.pc) return Delivery::dropped;
  udp::endpoint to;
  if (srcPort != 0) {
    // Only to a game of this flow: a front must not reach any other local
    // service through our sockets.
    if (!s.senders || !s.senders->test(srcPort)) {
      figures_.refused.fetch_add(1, std::memory_order_relaxed);
      return Delivery::refused;
    }
    to = udp::endpoint(loopIP_, srcPort);
  } else if (s.last) {
    to = *s.last;
  } else {
    return Delivery::dropped;
  }
  figures_.stampActivity();
  boost::system::error_code ec;
  s.pc->send_to(asio::buffer(payload.data(), payload.size()), to, 0, ec);
  ++figures_.flows[flow].received;
  ++figures_.datagramsReceived;
  figures_.bytesDown += payload.size();
  return Delivery::sent;
}

asio::awaitable<void> Flows::tcpAccept(tcp::acceptor& ln, uint8_t flow) {
  auto backoff = kAcceptBackoffMin;
  bool failing = false;
  bool refusing = false;
  for (;;) {
    tcp::socket sock(io_);
    boost::system::error_code ec;
    co_await ln.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && listenerGone(ln, ec)) co_return;
    if (ec) {
      // Running out of descriptors must not end the port for good: wait a
      // little longer each time and try again.
      if (!failing) {
        boost::system::error_code ignored;
        const int port = ln.local_endpoint(ignored).port();
        logf("tunnel: accepting on TCP port {} failed: {} - retrying", port, ec.message());
      }
      failing = true;
      asio::steady_timer pause(io_, backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ln.is_open()) co_return;
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    failing = false;
    backoff = kAcceptBackoffMin;
    auto slot = takeTCPSlot(flow);
    if (!slot) {
      // Logged once per run of refusals, not once per connection.
      if (!refusing) {
        boost::system::error_code ignored;
        const int port = ln.local_endpoint(ignored).port();
        logf("tunnel: too many game TCP connections on port {} - closing new ones", port);
      }
      refusing = true;
      sock.close(ec);
      continue;
    }
    refusing = false;
    onTCP_(std::move(sock), flow, std::move(*slot));
  }
}

std::optional<TCPSlot> Flows::takeTCPSlot(uint8_t flow) {
  TCPSlot::Counts& c = *tcpCounts_;
  if (c.perFlow.size() <= flow) c.perFlow.resize(size_t(flow) + 1);
  uint64_t total = kTCPTotal;
  if (descriptorLimit_) {
    if (auto limit = descriptorLimit_()) total = std::min(total, *limit / kTCPShareOfDescriptors);
  }
  const int perFlow = std::min<int>(kTCPPerFlow, int(total));
  if (c.total >= int(total) || c.perFlow[flow] >= perFlow) return std::nullopt;
  return TCPSlot(tcpCounts_, flow);
}

}  // namespace tarn::tunnel
