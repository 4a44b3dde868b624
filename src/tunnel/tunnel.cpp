// Construction, binding and the operations other threads call.
#include "base/common.h"
#include "base/hostport.h"

#include "tunnel/tunnel.h"

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#ifdef _WIN32
#include <mstcpip.h>
#include <winsock2.h>
#endif

#include "base/log.h"
#include "proto/table.h"
#include "tunnel/hint.h"

namespace tarn::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kLocalReceiveBuffer = 1 << 20;
// Tries at finding a port free for both UDP and TCP when any port will do.
constexpr int kAnyPortAttempts = 20;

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

}  // namespace

Tunnel::Tunnel(Config cfg) : cfg_(std::move(cfg)) {}

Result<std::unique_ptr<Tunnel>> Tunnel::New(Config cfg) {
  if (!cfg.Fronts) cfg.Fronts = std::make_shared<staticSource>(cfg.Front);
  if (!cfg.TCPFlow) cfg.TCPFlow = [](uint8_t flow) { return proto::TCPFlow(flow); };
  std::unique_ptr<Tunnel> t(new Tunnel(std::move(cfg)));
  t->tokens_ = quic::newTokenStore();

  std::string host = t->cfg_.LoopHost.empty() ? "127.0.0.1" : t->cfg_.LoopHost;
  boost::system::error_code ec;
  t->loopIP_ = asio::ip::make_address(host, ec);
  if (ec) return fail("tunnel: bad loop host \"" + host + "\": " + ec.message());

  if (auto st = t->bindAll(); !st) {
    t->closeAll();
    return fail(st.error());
  }
  for (size_t i = 0; i < t->socks_.size(); ++i) t->figures_.flows.push_back(FlowCount{t->BoundPort(i)});
  t->flowsSeen_ = t->figures_.flows;
  return t;
}

Status Tunnel::bindAll() {
  const int mapped = proto::NumFlows();
  const size_t n = std::min<size_t>(std::max<size_t>(mapped, cfg_.LocalPorts.size()), 256);
  const bool override = cfg_.LocalPorts.size() >= size_t(mapped);
  socks_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto flow = uint8_t(i);
    int port = 0;
    if (override) {
      port = cfg_.LocalPorts[i];
    } else {
      auto p = proto::PortForFlow(flow);
      if (!p) return fail(p.error());
      port = int(*p);
    }

    const bool tcpToo = cfg_.TCPFlow(flow);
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

std::unique_ptr<Tunnel::udp::socket> Tunnel::bindUDP(int port, Error& err) {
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

std::unique_ptr<Tunnel::tcp::acceptor> Tunnel::listenTCP(int port, Error& err) {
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

void Tunnel::closeAll() {
  boost::system::error_code ec;
  for (auto& s : socks_) {
    if (s.pc) s.pc->close(ec);
  }
  for (auto& ln : tcpLns_) ln->close(ec);
}

Tunnel::~Tunnel() {
  std::lock_guard lk(runMu_);
  if (!running_) closeAll();
}

int Tunnel::BoundPort(size_t flow) const {
  if (flow >= socks_.size() || !socks_[flow].pc) return 0;
  return socks_[flow].port;
}

void Tunnel::Close() {
  if (io_.get_executor().running_in_this_thread()) {
    closeAll();
    return;
  }
  std::unique_lock lk(runMu_);
  if (!running_) {
    closeAll();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(io_, [this, done] {
    closeAll();
    done->set_value();
  });
  lk.unlock();
  // The loop may stop before it gets to the request (Run ending on the stop
  // signal at the same moment): then close here, as soon as Run has returned.
  while (fut.wait_for(20ms) != std::future_status::ready) {
    lk.lock();
    if (!running_) {
      closeAll();
      return;
    }
    lk.unlock();
  }
}

void Tunnel::Connect() {
  if (demand_.exchange(true)) return;
  asio::post(io_, [this] { demandTimer_.cancel(); });
}

int Tunnel::PingMs() const {
  if (!Connected()) return 0;
  return int(figures_.rttMs.load());
}

Status Tunnel::WaitConnected(std::stop_token stop, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(waitMu_);
  for (;;) {
    if (Connected()) return {};
    if (stop.stop_requested()) return fail("stopped while waiting for a leg", ErrKind::canceled);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      std::string h = hint();
      if (h.empty()) return fail(std::string(kStillConnecting));
      return fail(std::move(h));
    }
    // setConn wakes us at once; the period only bounds a missed wake.
    waitCv_.wait_until(lk, stop, std::min(deadline, now + 100ms), [this] { return Connected(); });
  }
}

void Tunnel::setHint(std::string h) {
  std::lock_guard lk(hintMu_);
  lastHint_ = std::move(h);
}

std::string Tunnel::hint() const {
  std::lock_guard lk(hintMu_);
  return lastHint_;
}

}  // namespace tarn::tunnel
