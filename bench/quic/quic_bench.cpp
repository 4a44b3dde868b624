// quic_bench [round trips]: sequential datagram round trips on loopback
// through our transport, one datagram in flight at a time; prints the
// distribution of round-trip times.
#include "base/common.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "frame/frame.h"
#include "quic/conn.h"
#include "support/build_paths.h"
#include "support/quic_echo_server.h"
#include "support/front_process.h"

namespace asio = boost::asio;
using namespace tarn;
using namespace std::chrono;

namespace {

using Clock = steady_clock;

// Takes the samples by value because sorting reorders them; once sorted, the first and last
// elements are the minimum and maximum. An empty run must return early: the percentile index below
// subtracts one from the unsigned size, and the mean divides by it.
void report(const char* what, std::vector<double> us) {
  if (us.empty()) {
    std::printf("%-36s no samples\n", what);
    return;
  }
  std::sort(us.begin(), us.end());
  double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  // Picks a sample by truncated rank without interpolating: with 150 samples, q = 0.99 gives 148.5
  // and so index 148. The min keeps q = 1 inside the vector.
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  std::printf("%-36s n=%zu  min %.0f  median %.0f  mean %.0f  p99 %.0f  max %.0f  (us)\n", what, us.size(),
              us.front(), at(0.5), mean, at(0.99), us.back());
}

// Round trips of payload, wrapped as wrap() says, answered by the peer.
asio::awaitable<std::vector<double>> roundTrips(quic::Conn conn, int n,
                                                std::function<quic::Bytes(int)> make) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    // Built before the clock starts, so encoding the datagram is not part of the round trip.
    quic::Bytes d = make(i);
    auto t0 = Clock::now();
    if (!conn.sendDatagram(d)) break;
    auto got = co_await conn.receiveDatagram();
    // A refused send or a failed receive ends the run early, and the samples taken so far are
    // still returned, so n in the report can be below the count asked for.
    if (!got) break;
    us.push_back(double(duration_cast<nanoseconds>(Clock::now() - t0).count()) / 1000.0);
  }
  co_return us;
}

// Drives one coroutine to its end on io. The completion handler stops the context, so run_for
// returns at once instead of waiting for other pending work or the full 120 seconds.
template <class F>
void runOn(asio::io_context& io, F f) {
  bool done = false;
  asio::co_spawn(io, f(), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run_for(120s);
  // Clears the stopped state that io.stop() leaves; without it the run_for of the next runOn would
  // return immediately.
  io.restart();
  if (!done) std::fprintf(stderr, "timed out\n");
}

// The server is a local of the coroutine and is declared before the connection, so it outlives it.
// Both sizes share one connection, so the handshake is not in the figures.
asio::awaitable<void> benchEcho(int n) {
  quic::testing::EchoServer srv;
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await quic::dial(ex, srv.address(), tlsutil::Client(srv.pin()), {}, Clock::now() + 10s);
  if (!conn) {
    std::fprintf(stderr, "echo: %s\n", conn.error().text.c_str());
    co_return;
  }
  for (size_t size : {100, 1000}) {
    auto us = co_await roundTrips(*conn, n, [size](int) { return quic::Bytes(size, 7); });
    std::string what = "echo server, " + std::to_string(size) + " B datagram";
    report(what.c_str(), std::move(us));
  }
  conn->close(0, "bye");
}

asio::awaitable<void> benchFront(int n) {
  testing_support::FrontProcess front(tarn::build::frontExe(), {"--knock-port", "-1"});
  if (!front.ok()) {
    std::fprintf(stderr, "front: %s\n", front.error.c_str());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await quic::dial(ex, front.listen, tlsutil::Client(front.pin), {}, Clock::now() + 10s);
  if (!conn) {
    std::fprintf(stderr, "front: %s\n", conn.error().text.c_str());
    co_return;
  }
  auto st = co_await conn->openStream(Clock::now() + 10s);
  if (!st) co_return;
  // The 3 counts the bytes of the name that follows it. This goes out on a stream, before the
  // first game datagram.
  quic::Bytes auth = {frame::hdr(frame::TypeAuth), 0, 3, 'd', 'e', 'v'};
  if (!co_await st->write(auth)) co_return;
  quic::Bytes head(3);
  size_t got = 0;
  // A stream read may deliver fewer bytes than asked for: after one byte, the next call asks for
  // two at offset 1. Waiting for three bytes means the datagrams start only after the front has
  // begun to answer.
  while (got < 3) {
    auto r = co_await st->read({head.data() + got, 3 - got});
    if (!r) co_return;
    got += *r;
  }
  // The answer's payload (if any) is left unread: it does not matter here.
  for (size_t size : {100, 996}) {
    quic::Bytes payload(size, 9);
    auto us = co_await roundTrips(*conn, n, [&](int) { return frame::EncodeData(0, 7777, payload); });
    std::string what = "tarn-front, " + std::to_string(size) + " B game datagram";
    report(what.c_str(), std::move(us));
  }
  conn->close(0, "bye");
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0, in which case the loops send nothing and report() prints
  // "no samples".
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  asio::io_context io;
  runOn(io, [n] { return benchEcho(n); });
  runOn(io, [n] { return benchFront(n); });
  return 0;
}
