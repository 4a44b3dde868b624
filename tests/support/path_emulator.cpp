/*
 * Relays UDP between clients and one target, deciding for each datagram whether and when it
 * passes. A receive handler hands it to arrive(), which draws its fate and queues it with a due
 * time; a single timer, set by arm(), then passes due entries to deliver(). These handlers run on
 * one relay thread, so the mappings, queue and generators need no lock. Settings cross threads
 * under a mutex, the blackout flag and counters as atomics, and rebind() posts its work to the
 * relay thread and waits. FrontPath steers two such relays together.
 */
#include "support/path_emulator.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarn::testing_support {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Above the largest IPv4 UDP payload, 65507 bytes, so a receive never truncates.
constexpr std::size_t kMaxDatagram = 65536;
// Room for bursts: the relay is a user-space thread, not a router queue, and
// must not lose what the path itself would not.
constexpr int kSocketBuffer = 4 << 20;

// sockaddr_in is in network byte order while asio takes host order, hence the conversions.
udp::endpoint endpointOf(const sockaddr_in& a) {
  return {asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
}

// Best effort: the system may cap or refuse the sizes, and the relay then works with what it has.
void widenBuffers(udp::socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
}

// One client's mapping towards the target: the socket the NAT sends from.
struct Upstream {
  explicit Upstream(asio::io_context& io) : sock(io) {}
  udp::socket sock;
  udp::endpoint client;
  udp::endpoint from;
  std::array<char, kMaxDatagram> buf{};
};

// A datagram on its way, due at a time.
struct InFlight {
  bool up = false;
  udp::endpoint client;
  std::string data;
};

}  // namespace

struct PathEmulator::Impl {
  // Declared first: destroyed last, after every socket and timer.
  asio::io_context io;
  udp::socket listener{io};
  udp::endpoint target;
  asio::steady_timer timer{io};
  std::thread thread;

  // Touched on the relay's thread only.
  std::map<udp::endpoint, std::shared_ptr<Upstream>> mappings;
  // Ordered by due time, then by arrival number, so datagrams due at the same instant leave in the
  // order they came and never collide as keys.
  std::map<std::pair<Clock::time_point, std::uint64_t>, InFlight> queue;
  std::uint64_t sequence = 0;
  // One generator per direction: the k-th datagram's fate in a direction
  // depends on the seed and k alone, not on how the two directions'
  // arrivals happen to interleave.
  std::mt19937_64 upRng, downRng;
  // True while a wait for armedFor is pending; arm() uses the pair to avoid resetting the timer
  // needlessly.
  bool armed = false;
  Clock::time_point armedFor;
  udp::endpoint from;
  std::array<char, kMaxDatagram> buf{};

  std::mutex settingsMu;
  PathSettings settings;  // under settingsMu
  std::atomic<bool> dark{false};
  std::atomic<std::uint64_t> upIn{0}, upOut{0}, downIn{0}, downOut{0}, dropped{0}, rebinds{0}, duplicated{0};

  // The down seed is altered because equal seeds would give the k-th datagram the same draws in
  // both directions.
  explicit Impl(std::uint64_t seed) : upRng(seed), downRng(seed ^ 0xd1b54a32d192ed03u) {}

  ~Impl() {
    // The thread is stopped and joined before the sockets are closed, so no handler runs on a
    // half-closed relay. It is not joinable if start() failed to bind.
    io.stop();
    if (thread.joinable()) thread.join();
    error_code ignored;
    listener.close(ignored);
    for (auto& [client, u] : mappings) u->sock.close(ignored);
  }

  // Port 0 lets the system pick the mapping's source port. A socket that failed to open is
  // returned all the same: receiveFromTarget() skips it, and deliver() counts its failed sends as
  // dropped.
  std::shared_ptr<Upstream> openUpstream(const udp::endpoint& client) {
    auto u = std::make_shared<Upstream>(io);
    u->client = client;
    error_code ec;
    u->sock.open(udp::v4(), ec);
    if (!ec) u->sock.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) u->sock.non_blocking(true, ec);
    widenBuffers(u->sock);
    receiveFromTarget(u);
    return u;
  }

  void receiveFromClients() {
    listener.async_receive_from(asio::buffer(buf), from, [this](error_code ec, std::size_t n) {
      // Only an abort or a closed listener ends the loop; after another error the next receive is
      // armed as usual.
      if (ec == asio::error::operation_aborted || !listener.is_open()) return;
      if (!ec) {
        if (!mappings.contains(from)) mappings[from] = openUpstream(from);
        // buf and from are reused by the next receive, so arrive() must have copied what it keeps
        // before receiveFromClients() runs again.
        arrive(true, from, n, buf.data());
      }
      receiveFromClients();
    });
  }

  void receiveFromTarget(const std::shared_ptr<Upstream>& u) {
    if (!u->sock.is_open()) return;
    // The captured u keeps the socket and its buffer alive until this receive completes, even
    // after rebind() has replaced the mapping.
    u->sock.async_receive_from(asio::buffer(u->buf), u->from, [this, u](error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !u->sock.is_open()) return;
      // Like a NAT that filters by address: only the target gets through.
      if (!ec && u->from == target) arrive(false, u->client, n, u->buf.data());
      receiveFromTarget(u);
    });
  }

  // Decides a datagram's fate. Always the same number of draws, whatever
  // the settings say, so a seed gives the same decisions in any setting.
  void arrive(bool up, const udp::endpoint& client, std::size_t n, const char* p) {
    (up ? upIn : downIn)++;
    PathDirection d;
    std::size_t maxPayload = 0;
    {
      // Copies the settings so the lock is held briefly and one datagram sees one consistent set.
      std::lock_guard lock(settingsMu);
      d = up ? settings.up : settings.down;
      maxPayload = settings.maxPayload;
    }
    auto& rng = up ? upRng : downRng;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // The declarators are evaluated left to right, which fixes the draw each decision gets; adding
    // or reordering one changes the outcome of existing seeds.
    const double lossDraw = unit(rng), duplicateDraw = unit(rng), reorderDraw = unit(rng),
                 jitterDraw = unit(rng), copyJitterDraw = unit(rng);
    // Draws lie in [0, 1), so loss 0 never drops and loss 1 always does. A payload of exactly
    // maxPayload still passes.
    if (dark || (maxPayload > 0 && n > maxPayload) || lossDraw < d.loss) {
      dropped++;
      return;
    }
    const bool heldBack = reorderDraw < d.reorder;
    auto delayFor = [&](double draw) {
      using us = std::chrono::microseconds;
      // Maps a draw in [0, 1) onto [-jitter, +jitter). With delay 20 ms, jitter 5 ms and draw 0.75
      // the factor is 0.5, giving 22.5 ms; if held back, another 20 ms makes 42.5 ms.
      us total = d.delay + us(std::int64_t(double(us(d.jitter).count()) * (2 * draw - 1)));
      // The 1 ms floor keeps a hold-back effective when delay is 0.
      if (heldBack) total += std::max<us>(d.delay, std::chrono::milliseconds(1));
      // Jitter larger than the delay could make the sum negative; it is cut to zero.
      return std::max(total, us(0));
    };
    const auto now = Clock::now();
    std::string data(p, n);
    if (duplicateDraw < d.duplicate) {
      duplicated++;
      // The copy has its own jitter draw, so it may overtake the original.
      enqueue(now + delayFor(copyJitterDraw), {up, client, data});
    }
    enqueue(now + delayFor(jitterDraw), {up, client, std::move(data)});
  }

  void enqueue(Clock::time_point due, InFlight f) {
    queue.emplace(std::pair{due, sequence++}, std::move(f));
    arm();
  }

  void arm() {
    if (queue.empty()) return;
    const auto due = queue.begin()->first.first;
    // An earlier or equal wait will reach this datagram through the arm() at the end of its
    // handler. If the timer waits for 30 ms and a datagram due at 10 ms arrives, expires_at()
    // cancels that wait and sets the nearer one.
    if (armed && due >= armedFor) return;
    armed = true;
    armedFor = due;
    timer.expires_at(due);
    timer.async_wait([this](error_code ec) {
      if (ec) return;  // re-armed for an earlier datagram, or stopping
      // Cleared before the closing arm(), which would otherwise see a pending wait and return,
      // leaving later datagrams stuck.
      armed = false;
      const auto now = Clock::now();
      while (!queue.empty() && queue.begin()->first.first <= now) {
        deliver(queue.extract(queue.begin()).mapped());
      }
      arm();
    });
  }

  void deliver(const InFlight& f) {
    // Checked again here so that a blackout also catches datagrams queued before it began.
    if (dark) {
      dropped++;
      return;
    }
    error_code ec;
    if (f.up) {
      // Looked up on delivery, not on arrival, so a datagram queued before a rebind leaves from
      // the new socket.
      auto m = mappings.find(f.client);
      if (m == mappings.end()) {
        dropped++;
        return;
      }
      // The socket is non-blocking: a full send buffer yields an error counted as a drop, rather
      // than stalling the relay.
      m->second->sock.send_to(asio::buffer(f.data), target, 0, ec);
      (ec ? dropped : upOut)++;
    } else {
      // Sent from the listener, so the client sees the answer come from the address it wrote to.
      listener.send_to(asio::buffer(f.data), f.client, 0, ec);
      (ec ? dropped : downOut)++;
    }
  }

  // Runs fn on the relay's thread and waits for it.
  template <class Fn>
  void onRelayThread(Fn fn) {
    // The posted lambda refers to this frame, so the wait is required. Calling this from the relay
    // thread would deadlock.
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

std::expected<std::unique_ptr<PathEmulator>, std::string> PathEmulator::start(const sockaddr_in& target,
                                                                              std::uint64_t seed,
                                                                              std::uint16_t port) {
  auto impl = std::make_unique<Impl>(seed);
  impl->target = endpointOf(target);
  error_code ec;
  impl->listener.open(udp::v4(), ec);
  if (!ec) impl->listener.bind({asio::ip::address_v4::loopback(), port}, ec);
  if (!ec) impl->listener.non_blocking(true, ec);
  if (ec) {
    return std::unexpected("path emulator: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                           ec.message());
  }
  widenBuffers(impl->listener);
  // Armed before the thread exists, so setup needs no locking.
  impl->receiveFromClients();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    // Keeps run() from returning when nothing is pending; io.stop() in the destructor ends it.
    auto work = asio::make_work_guard(raw->io);
    raw->io.run();
  });
  return std::unique_ptr<PathEmulator>(new PathEmulator(std::move(impl)));
}

PathEmulator::PathEmulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PathEmulator::~PathEmulator() = default;

// Asks the socket, since the requested port may have been 0; an error yields 0.
std::uint16_t PathEmulator::port() const {
  error_code ec;
  return impl_->listener.local_endpoint(ec).port();
}

void PathEmulator::set(const PathSettings& s) {
  std::lock_guard lock(impl_->settingsMu);
  impl_->settings = s;
}

void PathEmulator::blackout(bool on) { impl_->dark = on; }

void PathEmulator::rebind() {
  impl_->onRelayThread([this] {
    error_code ignored;
    for (auto& [client, u] : impl_->mappings) {
      u->sock.close(ignored);
      // Replaces only the value under an existing key, so the loop over the map stays valid.
      u = impl_->openUpstream(client);
    }
    // Counts calls, not mappings: one rebind with three clients adds 1.
    impl_->rebinds++;
  });
}

// The counters are read one after another, so while datagrams are moving the result is not a
// single snapshot.
PathCounters PathEmulator::counters() const {
  return {impl_->upIn,    impl_->upOut,   impl_->downIn,    impl_->downOut,
          impl_->dropped, impl_->rebinds, impl_->duplicated};
}

std::expected<std::unique_ptr<FrontPath>, std::string> FrontPath::start(int quicPort, int knockPort,
                                                                        std::uint64_t seed) {
  auto at = [](int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    return a;
  };
  auto path = std::make_unique<FrontPath>();
  auto quic = PathEmulator::start(at(quicPort), seed);
  if (!quic) return std::unexpected(quic.error());
  path->quic_ = std::move(*quic);
  if (knockPort > 0) {
    // Another stream of decisions, so that a knock never shifts the QUIC
    // datagrams' fates.
    auto knock = PathEmulator::start(at(knockPort), seed ^ 0x9e3779b97f4a7c15u);
    // Returning here destroys path, and with it the QUIC emulator already running.
    if (!knock) return std::unexpected(knock.error());
    path->knock_ = std::move(*knock);
  }
  return path;
}

std::string FrontPath::front() const { return "127.0.0.1:" + std::to_string(quic_->port()); }
int FrontPath::knockPort() const { return knock_ ? knock_->port() : 0; }

void FrontPath::set(const PathSettings& s) {
  quic_->set(s);
  if (knock_) knock_->set(s);
}

void FrontPath::blackout(bool on) {
  quic_->blackout(on);
  if (knock_) knock_->blackout(on);
}

void FrontPath::rebind() {
  quic_->rebind();
  if (knock_) knock_->rebind();
}

}  // namespace tarn::testing_support
