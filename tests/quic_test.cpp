#include "base/common.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stop_token>
#include <numeric>
#include <optional>

#include "quic/conn.h"
#include "quic/datagram_limit.h"
#include "quic/datagram_queue.h"
#include "quic/rcvbuf_warning.h"
#include "quic/resolve.h"
#include "quic/send_buffer.h"
#include "quic/wake.h"
#include "frame/frame.h"
#include "quic/token_store.h"
#include "support/build_paths.h"
#include "support/quic_echo_server.h"
#include "support/co_assert.h"
#include "support/front_process.h"
#include "support/scratch.h"
#include "tlsutil/client.h"

namespace tarn::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using testing::EchoServer;
using testing::EchoServerOptions;

// Runs one test coroutine on a fresh loop; the limit only guards against a
// hang, it is far above what any case needs.
void runTest(std::function<awaitable<void>()> body, std::chrono::seconds limit = 60s) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "test coroutine did not finish in time";
}

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }

Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

awaitable<Result<Conn>> dialEcho(const EchoServer& srv, Settings s = {}) {
  co_return co_await dial(co_await asio::this_coro::executor, srv.address(), tlsutil::Client(srv.pin()),
                          std::move(s), in(10s));
}

awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Whether cond comes true within limit, looking every few milliseconds: for
// what another coroutine does in its own time.
awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= until) co_return false;
    co_await sleepFor(5ms);
  }
  co_return true;
}

awaitable<Result<Bytes>> readExactly(Stream& st, size_t n) {
  Bytes out;
  Bytes buf(4096);
  while (out.size() < n) {
    auto got = co_await st.read({buf.data(), std::min(buf.size(), n - out.size())});
    if (!got) co_return fail(got.error());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
  }
  co_return out;
}

// ---- pure parts ----

// Both ends keep a stream's bytes until acknowledged and send its FIN with
// the last of them only: a FIN on a prefix would cut the stream short.
TEST(QuicSendBuffer, OffersTheFinOnlyWithTheLastBytes) {
  SendBuffer b;
  const std::vector<uint8_t> x(10, 'x'), y(5, 'y');
  b.append(x);
  b.append(y);
  b.finish();
  b.append(x);  // after the end: dropped
  EXPECT_EQ(b.endOffset(), 15u);

  ngtcp2_vec v[2];
  auto one = b.offer(v, 1);  // room for the first chunk only
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.bytes, 10u);
  EXPECT_FALSE(one.fin);
  b.took(4, one);  // ngtcp2 took part of it
  EXPECT_EQ(b.unsent(), 11u);

  auto rest = b.offer(v, 2);
  EXPECT_EQ(rest.bytes, 11u);
  EXPECT_EQ(v[0].len, 6u);
  EXPECT_TRUE(rest.fin);
  EXPECT_EQ(rest.flags(), uint32_t(NGTCP2_WRITE_STREAM_FLAG_FIN));
  b.took(10, rest);  // not all of it: the FIN is still owed
  EXPECT_FALSE(b.finSent());
  EXPECT_TRUE(b.pending());
  auto last = b.offer(v, 2);
  b.took(1, last);
  EXPECT_TRUE(b.finSent());
  EXPECT_FALSE(b.pending());

  EXPECT_EQ(b.held(), 15u);
  b.ackedTo(12);  // frees whole chunks only
  EXPECT_EQ(b.held(), 5u);
  b.ackedTo(15);
  EXPECT_EQ(b.held(), 0u);
}

TEST(QuicWake, SkipsPacingWakeUpsWhenIdleAndKeepsAnEarlierOne) {
  const ngtcp2_tstamp now = 1'000'000'000, soon = now + 20'000;
  EXPECT_EQ(nextWake(soon, now, true, UINT64_MAX), soon);
  EXPECT_EQ(nextWake(soon, now, false, UINT64_MAX), now + kTimerSlack);
  EXPECT_EQ(nextWake(now + 5 * kTimerSlack, now, false, UINT64_MAX), now + 5 * kTimerSlack);
  EXPECT_EQ(nextWake(soon, now, true, now + 10'000), UINT64_MAX);  // armed earlier: stays
  EXPECT_EQ(nextWake(UINT64_MAX, now, true, UINT64_MAX), UINT64_MAX);
}

TEST(QuicDatagramLimit, TakesTheSmallerOfPacketAndPeerFrameLimit) {
  struct Case {
    size_t path, dcid;
    uint64_t peer;
    size_t want;
  } cases[] = {
      {1200, 16, 65535, 1160},  // 1200 - 37 header/tag - 1 type - 2 length
      {1444, 16, 65535, 1404}, {1200, 8, 65535, 1168}, {1200, 16, 500, 497},  // 500 - 1 type - 2 length
      {1200, 16, 64, 62},                                                     // a 1-byte length fits 62
      {1200, 16, 66, 63},  // 63 still has a 1-byte length; 64 would need 2
      {1200, 16, 0, 0},    // the peer takes no datagrams
      {1200, 16, 1, 0},        {40, 16, 65535, 1},     {38, 16, 65535, 0},  // no room in the packet
  };
  for (const auto& c : cases)
    EXPECT_EQ(largestDatagramPayload(c.path, c.dcid, c.peer), c.want)
        << c.path << " " << c.dcid << " " << c.peer;
  EXPECT_EQ(varintLen(63), 1u);
  EXPECT_EQ(varintLen(64), 2u);
  EXPECT_EQ(varintLen(16383), 2u);
  EXPECT_EQ(varintLen(16384), 4u);
}

TEST(QuicReceiveBuffer, WarnsOfASmallerBufferUnlessSwitchedOff) {
  struct Case {
    int want, got;
    const char* switchValue;
    bool warns;
  };
  const Case cases[] = {
      {7 << 20, 416 << 10, nullptr, true}, {7 << 20, 416 << 10, "", true},
      {7 << 20, 416 << 10, "1", true},  // only the word switches it off
      {7 << 20, 416 << 10, "true", false}, {7 << 20, 7 << 20, nullptr, false},
      {7 << 20, 8 << 20, nullptr, false},
  };
  for (const auto& c : cases) {
    auto w = receiveBufferWarning(c.want, c.got, c.switchValue);
    EXPECT_EQ(w.has_value(), c.warns) << c.got << " " << (c.switchValue ? c.switchValue : "unset");
  }
  EXPECT_EQ(*receiveBufferWarning(7 << 20, 416 << 10, nullptr),
            "quic: the system granted a UDP receive buffer of 416 KiB instead of 7168 KiB; "
            "bursts of packets may be lost");
}

TEST(QuicTokenStore, LeastRecentlyUsedOverFourOriginsOfFourTokens) {
  auto store = newTokenStore();
  auto tok = [](int i) { return Bytes{static_cast<uint8_t>(i)}; };
  // A fifth token drops the origin's oldest; pop gives newest first.
  for (int i = 1; i <= 5; ++i) store->put("a:1", tok(i));
  for (int want : {5, 4, 3, 2}) EXPECT_EQ(store->pop("a:1"), tok(want));
  EXPECT_EQ(store->pop("a:1"), std::nullopt);

  // A fifth origin drops the least recently used one; using an origin
  // (put or pop) makes it recent.
  for (const char* o : {"a:1", "b:1", "c:1", "d:1"}) {
    store->put(o, tok(1));
    store->put(o, tok(2));
  }
  EXPECT_EQ(store->pop("a:1"), tok(2));  // a is now the most recent
  store->put("e:1", tok(9));             // b goes
  EXPECT_EQ(store->pop("b:1"), std::nullopt);
  EXPECT_EQ(store->pop("a:1"), tok(1));
  EXPECT_EQ(store->pop("e:1"), tok(9));
  EXPECT_EQ(store->pop("c:1"), tok(2));
  EXPECT_EQ(store->pop("other:1"), std::nullopt);
}

// ---- handshake ----

TEST(QuicDial, NegotiatesTheServersProtocolOrRefuses) {
  struct Case {
    std::vector<std::string> serverALPN;
    std::string want;  // negotiated protocol, or empty for a refusal
  } cases[] = {
      {{"tarn-relay/6", "tarn-relay/5"}, "tarn-relay/6"},
      {{"tarn-relay/5", "tarn-relay/6"}, "tarn-relay/6"},  // our order decides
      {{"tarn-relay/5"}, "tarn-relay/5"},
      {{"tarn-relay/6"}, "tarn-relay/6"},
      {{"h3"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverALPN.front());
    EchoServer srv({.alpn = c.serverALPN});
    runTest([&]() -> awaitable<void> {
      auto conn = co_await dialEcho(srv);
      if (c.want.empty()) {
        CO_ASSERT(!conn);
        EXPECT_EQ(conn.error().kind, ErrKind::transport) << conn.error().text;
        EXPECT_EQ(conn.error().code, 0x178u) << conn.error().text;  // no_application_protocol
        co_return;
      }
      CO_ASSERT_OK(conn);
      EXPECT_EQ(conn->alpn(), c.want);
      conn->close(0, "bye");
    });
  }
}

TEST(QuicDial, PinDecidesAlone) {
  EchoServer srv;
  struct Case {
    std::string pin;
    bool ok;
  } cases[] = {
      {srv.pin(), true},
      {"kS8tecaQtq+u++yM5RpisctxoPc8Lw1UCXxVCBRNVEU=", false},  // another key's pin
      {"not a pin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    runTest([&]() -> awaitable<void> {
      auto conn = co_await dial(co_await asio::this_coro::executor, srv.address(), tlsutil::Client(c.pin), {},
                                in(10s));
      if (c.ok) {
        CO_ASSERT_OK(conn);
        co_return;  // dropping the handle closes it
      }
      CO_ASSERT(!conn);
      EXPECT_EQ(conn.error().kind, ErrKind::transport);
      EXPECT_EQ(conn.error().code, 0x100u + 42) << conn.error().text;  // bad_certificate
      EXPECT_NE(conn.error().text.find("tlsutil: SPKI pin mismatch"), std::string::npos) << conn.error().text;
    });
  }
  // The server saw each refusal as a TLS alert in CONNECTION_CLOSE (and
  // the accepted connection's close, sent before the handshake was
  // confirmed, as APPLICATION_ERROR).
  std::vector<uint64_t> codes;
  while (auto seen = srv.waitClose(2s)) codes.push_back(seen->code);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x12au), 2) << codes.size();
}

TEST(QuicDial, WithoutPinVerifiesAgainstSystemRoots) {
  EchoServer srv;  // self-signed: no system root vouches for it
  runTest([&]() -> awaitable<void> {
    auto conn =
        co_await dial(co_await asio::this_coro::executor, srv.address(), tlsutil::Client(""), {}, in(10s));
    CO_ASSERT(!conn);
    EXPECT_EQ(conn.error().kind, ErrKind::transport) << conn.error().text;
    EXPECT_GE(conn.error().code, 0x100u);
    EXPECT_LE(conn.error().code, 0x1ffu);
    EXPECT_EQ(conn.error().text.find("pin"), std::string::npos) << conn.error().text;
  });
}

TEST(QuicDial, UnreachableFrontEndsAtTheDeadline) {
  // A bound socket nobody reads: packets vanish like towards a firewall.
  asio::io_context sink;
  asio::ip::udp::socket hole(sink, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(hole.local_endpoint().port());
  runTest([&]() -> awaitable<void> {
    auto start = Clock::now();
    auto conn = co_await dial(co_await asio::this_coro::executor, addr, tlsutil::Client("x"), {}, in(300ms));
    CO_ASSERT(!conn);
    EXPECT_EQ(conn.error().kind, ErrKind::deadline) << conn.error().text;
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_LT(Clock::now() - start, 10s);

    // The stop signal ends a dial as well.
    std::stop_source stop;
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    t.async_wait([&](auto) { stop.request_stop(); });
    conn = co_await dial(co_await asio::this_coro::executor, addr, tlsutil::Client("x"), {}, in(30s),
                         stop.get_token());
    CO_ASSERT(!conn);
    EXPECT_EQ(conn.error().kind, ErrKind::canceled) << conn.error().text;

    // A dial told to hear from the peer within 200 ms ends then, long
    // before its deadline, as a deadline.
    Settings quick;
    quick.answerWithin = 200ms;
    start = Clock::now();
    conn = co_await dial(co_await asio::this_coro::executor, addr, tlsutil::Client("x"), quick, in(30s));
    CO_ASSERT(!conn);
    EXPECT_EQ(conn.error().kind, ErrKind::deadline) << conn.error().text;
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, 10s);
  });
}

TEST(QuicDial, ParsesAddresses) {
  EchoServer srv;
  std::string port = std::to_string(srv.port());
  struct Case {
    std::string addr;
    bool ok;
  } cases[] = {
      {"127.0.0.1:" + port, true}, {"localhost:" + port, true},
      {"127.0.0.1", false},        {"::1:" + port, false},
      {"[::1:" + port, false},     {"127.0.0.1:0", false},
      {"127.0.0.1:99999", false},  {":" + port, false},
      {"127.0.0.1:x", false},      {"no-such-host.invalid:" + port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    runTest([&]() -> awaitable<void> {
      auto conn =
          co_await dial(co_await asio::this_coro::executor, c.addr, tlsutil::Client(srv.pin()), {}, in(10s));
      EXPECT_EQ(conn.has_value(), c.ok) << (conn ? "" : conn.error().text);
      if (conn) conn->close(0, "bye");
      if (!conn && !c.ok) {
        EXPECT_TRUE(conn.error().text.starts_with("quic: ")) << conn.error().text;
      }
    });
  }
}

TEST(QuicDial, ReachesAnIPv6Front) {
  // The echo server listens on IPv4 only; a bracketed literal must at least
  // parse and fail by deadline rather than as a bad address.
  runTest([&]() -> awaitable<void> {
    auto conn =
        co_await dial(co_await asio::this_coro::executor, "[::1]:9", tlsutil::Client("x"), {}, in(200ms));
    CO_ASSERT(!conn);
    EXPECT_TRUE(conn.error().kind == ErrKind::deadline ||
                conn.error().text.find("udp socket") != std::string::npos)
        << conn.error().text;
  });
}

// ---- datagrams ----

TEST(QuicDatagram, EchoAndRTTReports) {
  EchoServer srv;
  std::vector<std::chrono::nanoseconds> rtts;
  runTest([&]() -> awaitable<void> {
    Settings s;
    s.onRTT = [&](std::chrono::nanoseconds d) { rtts.push_back(d); };
    auto conn = co_await dialEcho(srv, s);
    CO_ASSERT_OK(conn);
    EXPECT_GT(conn->receiveBufferSize(), 0);
    EXPECT_EQ(conn->receiveBufferGranted(), conn->receiveBufferSize() >= (7 << 20));
    EXPECT_EQ(receiveBufferAvailable(), conn->receiveBufferGranted());
    for (size_t n : {0, 1, 100, 996, 1000}) {
      Bytes d = pattern(n, static_cast<uint8_t>(n));
      auto sent = conn->sendDatagram(d);
      CO_ASSERT_OK(sent);
      auto got = co_await conn->receiveDatagram();
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, d);
    }
    // A burst larger than one congestion window still arrives (queued).
    const int burst = 200;
    for (int i = 0; i < burst; ++i) {
      auto sent = conn->sendDatagram(pattern(1000, static_cast<uint8_t>(i)));
      CO_ASSERT_OK(sent);
    }
    int got = 0;
    std::stop_source giveUp;
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    t.async_wait([&](auto ec) {
      if (!ec) giveUp.request_stop();
    });
    while (got < burst) {
      auto d = co_await conn->receiveDatagram(giveUp.get_token());
      if (!d) break;
      ++got;
    }
    t.cancel();
    EXPECT_GE(got, burst * 9 / 10);  // loopback may drop a few, QUIC does not resend them
    EXPECT_FALSE(rtts.empty());
    if (!rtts.empty()) {
      EXPECT_EQ(conn->smoothedRTT(), rtts.back());
    }
    conn->close(0, "bye");
  });
  ASSERT_FALSE(rtts.empty());
  for (auto r : rtts) EXPECT_GT(r.count(), 0);
}

// The figures the diagnostics read: the RTT estimates once a sample exists,
// packets handed to the socket, and datagrams dropped because the send
// queue was full while the congestion window was closed.
TEST(QuicDatagram, StatsCountPacketsAndFullQueueDrops) {
  EchoServer srv;
  runTest([&]() -> awaitable<void> {
    Settings s;
    s.datagramQueue = 4;
    auto conn = co_await dialEcho(srv, s);
    CO_ASSERT_OK(conn);
    const ConnStats first = conn->stats();
    EXPECT_GT(first.packetsSent, 0u);  // the handshake's
    CO_ASSERT_OK(conn->sendDatagram(pattern(100, 1)));
    auto echoed = co_await conn->receiveDatagram();
    CO_ASSERT_OK(echoed);
    ConnStats st = conn->stats();
    EXPECT_GT(st.packetsSent, first.packetsSent);
    EXPECT_GT(st.smoothedRTT.count(), 0);
    EXPECT_GT(st.latestRTT.count(), 0);
    EXPECT_LE(st.packetsLost, st.packetsSent);
    EXPECT_EQ(st.queueFull, 0u);
    EXPECT_EQ(st.tooLarge, 0u);

    // Far more than a first congestion window, with no chance for an ACK
    // in between: the small queue overflows.
    const uint64_t burst = 100;
    for (uint64_t i = 0; i < burst; ++i) CO_ASSERT_OK(conn->sendDatagram(pattern(1000, uint8_t(i))));
    st = conn->stats();
    EXPECT_GT(st.queueFull, 0u);
    EXPECT_LT(st.queueFull, burst);
    conn->close(0, "bye");
  });
}

// Datagrams handed over in one send group wait for its end, then leave in
// shared packets (the library keeps a packet open while another waits):
// every one of them still arrives, once.
TEST(QuicDatagram, GroupedLeaveTogetherInSharedPacketsAndAllArriveOnce) {
  EchoServer srv;
  runTest([&]() -> awaitable<void> {
    auto conn = co_await dialEcho(srv);
    CO_ASSERT_OK(conn);
    const uint64_t burst = 20;
    const uint64_t before = conn->stats().packetsSent;
    {
      Conn::SendGroup together = conn->groupSends();
      for (uint64_t i = 0; i < burst; ++i) CO_ASSERT_OK(conn->sendDatagram(pattern(50, uint8_t(i))));
      EXPECT_EQ(conn->stats().packetsSent, before) << "nothing leaves while grouped";
    }
    // 20 × 50 bytes fit in a packet or two.
    EXPECT_LE(conn->stats().packetsSent - before, 2u);
    std::vector<int> seen(burst);
    for (uint64_t i = 0; i < burst; ++i) {
      auto echoed = co_await conn->receiveDatagram();
      CO_ASSERT_OK(echoed);
      CO_ASSERT(echoed->size() == 50u && (*echoed)[0] < burst);
      ++seen[(*echoed)[0]];
    }
    EXPECT_EQ(seen, std::vector<int>(burst, 1));
    conn->close(0, "bye");
  });
}

// A handler takes every datagram as it is read: first those that arrived
// before it was set, in order, then the live ones; without a handler they
// queue for receiveDatagram again. A burst larger than one read batch
// arrives whole.
TEST(QuicDatagram, HandlerTakesQueuedThenLiveDatagrams) {
  EchoServer srv;
  runTest([&]() -> awaitable<void> {
    auto conn = co_await dialEcho(srv);
    CO_ASSERT_OK(conn);
    // Two echoes wait in the queue before the handler is set.
    for (uint8_t i = 0; i < 2; ++i) CO_ASSERT_OK(conn->sendDatagram(pattern(20, i)));
    auto first = co_await conn->receiveDatagram();
    CO_ASSERT_OK(first);
    co_await sleepFor(50ms);  // lets the second echo arrive (either way the test holds)
    std::vector<int> got;
    conn->onDatagram([&](std::span<const uint8_t> d) { got.push_back(d.empty() ? -1 : d[0]); });
    const int burst = 100;  // several read batches
    for (int i = 2; i < burst; ++i) CO_ASSERT_OK(conn->sendDatagram(pattern(20, uint8_t(i))));
    CO_ASSERT(co_await eventually([&] { return int(got.size()) == burst - 1; }));
    EXPECT_EQ(got.front(), 1);  // the queued one came first
    std::vector<int> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "one delivered twice";

    conn->onDatagram(nullptr);
    CO_ASSERT_OK(conn->sendDatagram(pattern(20, 200)));
    auto after = co_await conn->receiveDatagram();
    CO_ASSERT_OK(after);
    EXPECT_EQ((*after)[0], 200);
    conn->close(0, "bye");
  });
}

TEST(QuicDatagramQueue, RingKeepsOrderDropsWhenFullAndByAge) {
  DatagramQueue q(3);
  const auto t0 = DatagramQueue::Clock::now();
  for (uint8_t round = 0; round < 4; ++round) {  // wraps around the ring
    SCOPED_TRACE(int(round));
    for (uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(q.push(std::vector<uint8_t>(i + 1u, i), t0));
    EXPECT_FALSE(q.push(std::vector<uint8_t>{9}, t0)) << "a full ring takes nothing";
    for (uint8_t i = 0; i < 3; ++i) {
      ASSERT_EQ(q.front().size(), i + 1u);
      EXPECT_EQ(q.front()[0], i);
      q.pop();
    }
    EXPECT_TRUE(q.empty());
    if (round % 2 == 0) {  // shifts the head by one
      EXPECT_TRUE(q.push(std::vector<uint8_t>{7}, t0));
      q.pop();
    }
  }
  q.push(std::vector<uint8_t>{1}, t0);
  q.push(std::vector<uint8_t>{2}, t0 + 2s);
  EXPECT_EQ(q.dropQueuedBefore(t0 + 1s), 1u);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front()[0], 2);
}

TEST(QuicDatagram, TooLargeReportsTheLimitThatThenWorks) {
  struct Case {
    uint64_t serverFrameMax;
    size_t wantMax;  // 0: only bounded by the path
  } cases[] = {{65535, 0}, {500, 497}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverFrameMax);
    EchoServer srv({.maxDatagramFrameSize = c.serverFrameMax});
    runTest([&]() -> awaitable<void> {
      auto conn = co_await dialEcho(srv);
      CO_ASSERT_OK(conn);
      auto refused = conn->sendDatagram(pattern(60000));
      CO_ASSERT(!refused);
      EXPECT_EQ(refused.error().kind, ErrKind::too_large) << refused.error().text;
      size_t max = refused.error().code;
      EXPECT_EQ(max, conn->maxDatagramPayload());
      if (c.wantMax) {
        EXPECT_EQ(max, c.wantMax);
      } else {
        EXPECT_GE(max, 1100u);
      }
      EXPECT_LT(max, 1500u);

      Bytes d = pattern(max, 3);
      auto sent = conn->sendDatagram(d);
      CO_ASSERT_OK(sent);
      auto got = co_await conn->receiveDatagram();
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, d);
      auto over = conn->sendDatagram(pattern(conn->maxDatagramPayload() + 1));
      CO_ASSERT(!over);
      EXPECT_EQ(over.error().kind, ErrKind::too_large);
      conn->close(0, "bye");
    });
  }
}

// ---- streams ----

TEST(QuicStream, EchoesMebibytesWithBoundedMemory) {
  EchoServer srv;  // 256 KiB window per stream, credit back as echoes are acked
  runTest([&]() -> awaitable<void> {
    Settings s;
    s.maxStreamData = 256 << 10;
    auto conn = co_await dialEcho(srv, s);
    CO_ASSERT_OK(conn);
    auto st = co_await conn->openStream(in(10s));
    CO_ASSERT_OK(st);

    const size_t total = 4 << 20;
    size_t chunk = 64 << 10;
    Bytes data = pattern(total, 1);
    size_t maxHeld = 0;
    bool writerDone = false;
    // Coroutine state goes in parameters: a lambda's captures would die
    // with the temporary closure.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Stream stream, const Bytes& data, size_t chunk, size_t& maxHeld,
           bool& writerDone) -> awaitable<void> {
          for (size_t off = 0; off < data.size(); off += chunk) {
            auto w = co_await stream.write({data.data() + off, chunk});
            CO_ASSERT_OK(w);
            maxHeld = std::max(maxHeld, stream.buffered());
          }
          auto fin = stream.closeWrite();
          CO_ASSERT_OK(fin);
          writerDone = true;
        }(*st, data, chunk, maxHeld, writerDone),
        asio::detached);

    Bytes got;
    Bytes buf(32 << 10);
    for (;;) {
      auto n = co_await st->read(buf);
      if (!n) {
        EXPECT_EQ(n.error().kind, ErrKind::eof) << n.error().text;
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      maxHeld = std::max(maxHeld, st->buffered());
    }
    EXPECT_TRUE(writerDone);
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
    // Our receive window + the server's window + one write.
    EXPECT_LE(maxHeld, (256u << 10) * 2 + chunk) << maxHeld;
    conn->close(0, "bye");
  });
}

TEST(QuicStream, CancelAndConnectionEndFailOperations) {
  EchoServer srv;
  runTest([&]() -> awaitable<void> {
    auto conn = co_await dialEcho(srv);
    CO_ASSERT_OK(conn);
    auto a = co_await conn->openStream(in(10s));
    auto b = co_await conn->openStream(in(10s));
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    EXPECT_NE(a->id(), b->id());
    Bytes hi = {'h', 'i'};
    auto w = co_await a->write(hi);
    CO_ASSERT_OK(w);
    Bytes buf(16);
    auto n = co_await a->read(buf);
    CO_ASSERT_OK(n);
    EXPECT_EQ(*n, 2u);

    a->cancel(7);
    auto r = co_await a->read(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, ErrKind::canceled);
    auto w2 = co_await a->write(hi);
    EXPECT_FALSE(w2);

    // The server takes 16 streams at a time: the 17th waits for credit
    // until its deadline.
    std::vector<Stream> more;
    for (int i = 0; i < 14; ++i) {
      auto m = co_await conn->openStream(in(10s));
      CO_ASSERT_OK(m);
      more.push_back(*m);
    }
    auto blocked = co_await conn->openStream(in(200ms));
    CO_ASSERT(!blocked);
    EXPECT_EQ(blocked.error().kind, ErrKind::deadline) << blocked.error().text;

    // A reader waiting when the connection closes gets an error.
    bool readerEnded = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Stream s, bool& readerEnded) -> awaitable<void> {
          Bytes rb(16);
          auto rr = co_await s.read(rb);
          EXPECT_FALSE(rr);
          readerEnded = true;
        }(*b, readerEnded),
        asio::detached);
    co_await sleepFor(50ms);
    conn->close(0, "bye");
    EXPECT_TRUE(co_await eventually([&] { return readerEnded; }));
    auto late = co_await conn->openStream(in(1s));
    EXPECT_FALSE(late);
  });
}

TEST(QuicStream, CancelGivesBackTheConnectionWindowOfUnreadData) {
  EchoServer srv;
  runTest([&]() -> awaitable<void> {
    Settings s;
    s.maxData = 64 << 10;  // one connection window for both streams
    s.maxStreamData = 64 << 10;
    auto conn = co_await dialEcho(srv, s);
    CO_ASSERT_OK(conn);
    const size_t n = 48 << 10;
    auto a = co_await conn->openStream(in(10s));
    CO_ASSERT_OK(a);
    auto wa = co_await a->write(pattern(n));
    CO_ASSERT_OK(wa);
    // Wait (bounded) until the whole echo sits unread in a's buffer.
    for (int i = 0; i < 1000 && a->buffered() != n; ++i) co_await sleepFor(10ms);
    CO_ASSERT(a->buffered() == n);
    a->cancel(1);

    // Without the credit back, b's echo would stall at 16 KiB.
    asio::steady_timer guard(co_await asio::this_coro::executor, 20s);
    guard.async_wait([c = *conn](auto ec) mutable {
      if (!ec) c.close(1, "stalled");
    });
    auto b = co_await conn->openStream(in(10s));
    CO_ASSERT_OK(b);
    auto wb = co_await b->write(pattern(n, 1));
    CO_ASSERT_OK(wb);
    auto echo = co_await readExactly(*b, n);
    guard.cancel();
    CO_ASSERT_OK(echo);
    EXPECT_TRUE(*echo == pattern(n, 1));
    conn->close(0, "bye");
  });
}

// A peer that takes a stream but never gives it credit or answers: waits
// with a deadline end there, and the stream keeps working for what does
// arrive afterwards.
TEST(QuicStream, ReadsAndWritesEndAtTheirDeadline) {
  EchoServerOptions noCredit;
  noCredit.maxStreamData = 0;
  EchoServer stingy(noCredit);
  EchoServer echo;
  runTest([&]() -> awaitable<void> {
    auto conn = co_await dialEcho(stingy);
    CO_ASSERT_OK(conn);
    auto st = co_await conn->openStream(in(10s));
    CO_ASSERT_OK(st);
    Bytes auth = {0x21, 0x00, 0x01, 'k'};
    auto w = co_await st->write(auth, in(200ms));
    CO_ASSERT(!w);
    EXPECT_EQ(w.error().kind, ErrKind::deadline) << w.error().text;
    conn->close(0, "bye");

    auto other = co_await dialEcho(echo);
    CO_ASSERT_OK(other);
    auto s2 = co_await other->openStream(in(10s));
    CO_ASSERT_OK(s2);
    Bytes buf(16);
    auto quiet = co_await s2->read(buf, in(200ms));
    CO_ASSERT(!quiet);
    EXPECT_EQ(quiet.error().kind, ErrKind::deadline) << quiet.error().text;
    auto w2 = co_await s2->write(auth, in(10s));
    CO_ASSERT_OK(w2);
    auto back = co_await readExactly(*s2, auth.size());
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == auth);
    other->close(0, "bye");
  });
}

// A name lookup that never answers ends the wait at the deadline or on a
// stop, whatever the lookup thread does; literals need no lookup at all.
TEST(QuicResolve, EndsAtTheDeadlineOrStopWhenTheLookupHangs) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  struct Case {
    std::string name;
    std::string host;
    bool hang;
    bool stopInside;  // the lookup itself asks for the stop, as another thread would
    std::chrono::milliseconds limit;
    std::optional<ErrKind> kind;  // nothing: resolved
    std::string address;
  };
  const std::vector<Case> cases = {
      {"deadline", "front.example", true, false, 200ms, ErrKind::deadline, ""},
      {"stop", "front.example", true, true, 60000ms, ErrKind::canceled, ""},
      {"answer", "front.example", false, false, 60000ms, std::nullopt, "127.0.0.2"},
      {"literal", "127.0.0.3", true, false, 60000ms, std::nullopt, "127.0.0.3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::stop_source stop;
    // Owns what it uses: a hanging lookup outlives this case.
    Lookup lookup = [released, lookups, hang = tc.hang, stopInside = tc.stopInside,
                     stop](const std::string&) mutable -> Result<std::vector<asio::ip::address>> {
      ++*lookups;
      if (stopInside) stop.request_stop();
      if (hang) released.wait();
      return std::vector<asio::ip::address>{asio::ip::make_address("::1"),
                                            asio::ip::make_address("127.0.0.2")};
    };
    std::optional<Result<asio::ip::udp::endpoint>> got;
    runTest([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::string host = tc.host;
      std::stop_token token = stop.get_token();
      const Deadline by = in(tc.limit);
      got = co_await resolve(ex, host, 8444, by, token, lookup);
    });
    ASSERT_TRUE(got);
    if (tc.kind) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().kind, *tc.kind) << got->error().text;
      EXPECT_TRUE(got->error().text.starts_with("quic: resolve front.example: ")) << got->error().text;
    } else {
      ASSERT_TRUE(*got) << got->error().text;
      EXPECT_EQ((*got)->address().to_string(), tc.address);
      EXPECT_EQ((*got)->port(), 8444);
    }
  }
  EXPECT_EQ(*lookups, 3);
  release.set_value();
}

// A resolver that never answers leaves its threads waiting; past a few of
// them further lookups fail at once instead of adding threads, and work
// again once the resolver answers.
TEST(QuicResolve, HungLookupsAreBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Lookup hang = [released](const std::string&) -> Result<std::vector<asio::ip::address>> {
    released.wait();
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.2")};
  };
  Lookup answer = [](const std::string&) -> Result<std::vector<asio::ip::address>> {
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.2")};
  };
  auto once = [](Lookup lookup, std::chrono::milliseconds limit) {
    std::optional<Result<asio::ip::udp::endpoint>> got;
    runTest([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::string host = "front.example";
      const Deadline by = in(limit);
      std::stop_token none;
      got = co_await resolve(ex, host, 8444, by, none, lookup);
    });
    return got.value_or(fail("not finished"));
  };
  int tries = 0;
  std::optional<Error> refused;
  while (!refused && tries < 20) {
    ++tries;
    auto r = once(hang, 50ms);
    if (!r && r.error().kind != ErrKind::deadline) refused = r.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_LE(tries, 9);
  EXPECT_EQ(refused->text, "quic: resolve front.example: too many lookups still pending");

  release.set_value();
  EXPECT_TRUE(tarn::testing_support::eventually([&] { return bool(once(answer, 10s)); }));
}

// ---- ends ----

TEST(QuicClose, PeerSeesCodeAndReasonAndWaitsEnd) {
  EchoServer srv;
  runTest([&]() -> awaitable<void> {
    auto conn = co_await dialEcho(srv);
    CO_ASSERT_OK(conn);
    bool receiverGotEcho = false, receiverEnded = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Conn c, bool& receiverGotEcho, bool& receiverEnded) -> awaitable<void> {
          auto echo = co_await c.receiveDatagram();
          EXPECT_TRUE(echo);
          receiverGotEcho = true;
          auto d = co_await c.receiveDatagram();
          EXPECT_FALSE(d);
          receiverEnded = true;
        }(*conn, receiverGotEcho, receiverEnded),
        asio::detached);
    // The receiver above takes the echo of this round trip; the server's
    // HANDSHAKE_DONE comes before it, so the close below goes out as an
    // application close (before confirmation QUIC can only carry it as a
    // transport APPLICATION_ERROR without reason).
    auto sent0 = conn->sendDatagram(pattern(4));
    CO_ASSERT_OK(sent0);
    while (!receiverGotEcho) co_await sleepFor(5ms);
    conn->close(0, "bye");
    conn->close(0, "again");  // harmless
    EXPECT_TRUE(conn->ended());
    auto why = co_await conn->waitEnded();
    EXPECT_EQ(why.kind, ErrKind::application);
    EXPECT_EQ(why.code, 0u);
    EXPECT_TRUE(co_await eventually([&] { return receiverEnded; }));
    auto sent = conn->sendDatagram(pattern(10));
    EXPECT_FALSE(sent);
  });
  auto seen = srv.waitClose(10s);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->application);
  EXPECT_EQ(seen->code, 0u);
  EXPECT_EQ(seen->reason, "bye");
}

TEST(QuicClose, StopSignalEndsAReceiveButNotTheConnection) {
  EchoServer srv;
  runTest([&]() -> awaitable<void> {
    auto conn = co_await dialEcho(srv);
    CO_ASSERT_OK(conn);
    std::stop_source stop;
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    t.async_wait([&](auto) { stop.request_stop(); });
    auto d = co_await conn->receiveDatagram(stop.get_token());
    CO_ASSERT(!d);
    EXPECT_EQ(d.error().kind, ErrKind::canceled);
    EXPECT_FALSE(conn->ended());
    Bytes x = {1, 2, 3};
    auto sent = conn->sendDatagram(x);
    CO_ASSERT_OK(sent);
    auto echo = co_await conn->receiveDatagram();
    CO_ASSERT_OK(echo);
    EXPECT_EQ(*echo, x);
    conn->close(0, "bye");
  });
}

TEST(QuicClose, StatelessResetEndsTheConnection) {
  EchoServer srv;
  runTest([&]() -> awaitable<void> {
    auto conn = co_await dialEcho(srv);
    CO_ASSERT_OK(conn);
    Bytes x = {1};
    auto sent = conn->sendDatagram(x);
    CO_ASSERT_OK(sent);
    auto echo = co_await conn->receiveDatagram();
    CO_ASSERT_OK(echo);
    srv.resetAll();
    auto why = co_await conn->waitEnded();
    EXPECT_NE(why.text.find("stateless reset"), std::string::npos) << why.text;
  });
}

// A peer that answers our first packet with bytes of its own choosing.
awaitable<void> answerFirstPacket(asio::ip::udp::socket& peer,
                                  std::function<Bytes(std::span<const uint8_t>)> reply) {
  Bytes buf(65536);
  asio::ip::udp::endpoint from;
  size_t n = co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
  Bytes out = reply({buf.data(), n});
  co_await peer.async_send_to(asio::buffer(out), from, asio::use_awaitable);
}

TEST(QuicDial, SurvivesHostilePeers) {
  auto versionNegotiation = [](std::span<const uint8_t> initial) {
    ngtcp2_version_cid vc{};
    EXPECT_EQ(ngtcp2_pkt_decode_version_cid(&vc, initial.data(), initial.size(), 0), 0);
    uint32_t offered[] = {0x1a2a3a4a};  // a reserved version: nothing in common
    Bytes out(256);
    auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), 0x40, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, offered, 1);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  struct Case {
    const char* name;
    std::function<Bytes(std::span<const uint8_t>)> reply;
    const char* wantText;  // null: the dial runs into its deadline
  } cases[] = {
      {"garbage", [](auto) { return pattern(1200, 5); }, nullptr},
      {"tiny",
       [](auto) {
         return Bytes{0xc0, 0, 0};
       },
       nullptr},
      {"echo of our own initial", [](auto in) { return Bytes(in.begin(), in.end()); }, nullptr},
      {"version negotiation", versionNegotiation, "version negotiation"},
      {"cut version negotiation",
       [&](auto in) {
         Bytes vn = versionNegotiation(in);
         vn.resize(vn.size() - 3);
         return vn;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runTest([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::udp::socket peer(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      asio::co_spawn(ex, answerFirstPacket(peer, c.reply), asio::detached);
      auto conn = co_await dial(ex, "127.0.0.1:" + std::to_string(peer.local_endpoint().port()),
                                tlsutil::Client("x"), {}, in(c.wantText ? 10s : 500ms));
      CO_ASSERT(!conn);
      if (c.wantText) {
        EXPECT_NE(conn.error().text.find(c.wantText), std::string::npos) << conn.error().text;
      } else {
        EXPECT_EQ(conn.error().kind, ErrKind::deadline) << conn.error().text;
      }
    });
  }
}

TEST(QuicIdle, QuietConnectionEndsAtTheIdleTimeoutUnlessKeptAlive) {
  EchoServer srv;
  runTest([&]() -> awaitable<void> {
    Settings quiet;
    quiet.idleTimeout = 500ms;
    quiet.keepAlive = 0s;
    auto conn = co_await dialEcho(srv, quiet);
    CO_ASSERT_OK(conn);
    auto why = co_await conn->waitEnded();
    EXPECT_NE(why.text.find("idle timeout"), std::string::npos) << why.text;
    EXPECT_NE(why.kind, ErrKind::deadline);

    // Generous margins: only a loop starved for seconds could miss it.
    Settings alive;
    alive.idleTimeout = 3s;
    alive.keepAlive = 200ms;
    auto kept = co_await dialEcho(srv, alive);
    CO_ASSERT_OK(kept);
    co_await sleepFor(4s);
    EXPECT_FALSE(kept->ended()) << kept->endError().text;
    kept->close(0, "bye");
  });
}

TEST(QuicTokens, NewTokenIsUsedOnTheNextDial) {
  EchoServer srv({.sendNewToken = true});
  auto store = newTokenStore();
  runTest([&]() -> awaitable<void> {
    Settings s;
    s.tokens = store;
    auto first = co_await dialEcho(srv, s);
    CO_ASSERT_OK(first);
    Bytes x = {1};
    auto sent = first->sendDatagram(x);
    CO_ASSERT_OK(sent);
    auto echo = co_await first->receiveDatagram();  // NEW_TOKEN has arrived by now
    CO_ASSERT_OK(echo);
    first->close(0, "bye");
    EXPECT_EQ(srv.tokensSeen(), 0);
    auto second = co_await dialEcho(srv, s);
    CO_ASSERT_OK(second);
    EXPECT_EQ(srv.tokensSeen(), 1);
    second->close(0, "bye");
  });
}

// ---- against the development front ----

#define NEED_FRONT(front) \
  if (!(front).ok()) GTEST_FAIL() << (front).error;

std::string frontExe() { return tarn::build::frontExe(); }

// Dials the front and authenticates on the control stream, as a leg does.
awaitable<Result<std::pair<Conn, Stream>>> frontLeg(const testing_support::FrontProcess& front) {
  auto conn = co_await dial(co_await asio::this_coro::executor, front.listen, tlsutil::Client(front.pin), {},
                            in(10s));
  if (!conn) co_return fail(conn.error());
  auto st = co_await conn->openStream(in(10s));
  if (!st) co_return fail(st.error());
  std::string token = "dev-token";
  Bytes auth = {frame::hdr(frame::TypeAuth), 0, static_cast<uint8_t>(token.size())};
  auth.insert(auth.end(), token.begin(), token.end());
  auto w = co_await st->write(auth);
  if (!w) co_return fail(w.error());
  auto head = co_await readExactly(*st, 3);
  if (!head) co_return fail(head.error());
  auto body = co_await readExactly(*st, size_t((*head)[1]) << 8 | (*head)[2]);
  if (!body) co_return fail(body.error());
  co_return std::pair{*conn, *st};
}

TEST(QuicFront, AuthenticatesAndEchoesDatagramFrames) {
  testing_support::FrontProcess front(frontExe(), {"--knock-port", "-1"});
  NEED_FRONT(front);
  runTest([&]() -> awaitable<void> {
    auto leg = co_await frontLeg(front);
    CO_ASSERT_OK(leg);
    auto& [conn, ctl] = *leg;
    EXPECT_EQ(conn.alpn(), "tarn-relay/6");
    for (size_t n : {1, 500, 996}) {
      Bytes payload = pattern(n, 9);
      auto sent = conn.sendDatagram(frame::EncodeData(3, 27015, payload));
      CO_ASSERT_OK(sent);
      auto got = co_await conn.receiveDatagram();
      CO_ASSERT_OK(got);
      auto f = frame::Decode(*got);
      CO_ASSERT_OK(f);
      EXPECT_EQ(f->Type, frame::TypeData);
      EXPECT_EQ(f->Flow, 3);
      EXPECT_EQ(f->SrcPort, 27015);
      EXPECT_TRUE(std::equal(f->Payload.begin(), f->Payload.end(), payload.begin(), payload.end()));
    }
    conn.close(0, "bye");
  });
}

// The connection moves to a fresh local socket and goes on: the front
// validates the new path, and datagrams and the control stream still work;
// what the connection heard is tracked across the move.
TEST(QuicFront, MigratesToAFreshLocalSocket) {
  testing_support::FrontProcess front(frontExe(), {"--knock-port", "-1"});
  NEED_FRONT(front);
  runTest([&]() -> awaitable<void> {
    auto leg = co_await frontLeg(front);
    CO_ASSERT_OK(leg);
    auto& [conn, ctl] = *leg;
    auto echo = [&](uint8_t seed) -> awaitable<bool> {
      Bytes payload = pattern(100, seed);
      if (!conn.sendDatagram(frame::EncodeData(0, 1000, payload))) co_return false;
      auto got = co_await conn.receiveDatagram();
      if (!got) co_return false;
      auto f = frame::Decode(*got);
      co_return f&& std::equal(f->Payload.begin(), f->Payload.end(), payload.begin(), payload.end());
    };
    CO_ASSERT(co_await echo(1));
    // Everything asked was answered, once the front's acknowledgements are in.
    CO_ASSERT(co_await eventually([&] { return !conn.pathActivity().waitingSince; }));
    const auto heardBefore = conn.pathActivity().lastHeard;
    EXPECT_GT(conn.pathActivity().pto, 0ns);

    CO_ASSERT_OK(conn.migrate());
    CO_ASSERT(co_await echo(2));
    EXPECT_GT(conn.pathActivity().lastHeard, heardBefore);
    EXPECT_FALSE(conn.ended());
    // The control stream opened before the move carries on: a bulk frame
    // comes back whole.
    const Bytes game = pattern(3000, 3);
    const size_t len = 3 + game.size();
    Bytes bulk = {frame::hdr(frame::TypeData), uint8_t(len >> 8), uint8_t(len), 0, 0x03, 0xe8};
    bulk.insert(bulk.end(), game.begin(), game.end());
    CO_ASSERT_OK(co_await ctl.write(bulk));
    auto back = co_await readExactly(ctl, bulk.size());
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == bulk);
    // Still the one connection the front took.
    EXPECT_EQ(front.events("connection").size(), 1u);
    conn.close(0, "bye");
  });
}

TEST(QuicFront, PeerCloseAndSmallDatagramLimitAreReported) {
  testing_support::FrontProcess front(
      frontExe(), {"--knock-port", "-1", "--max-datagram", "700", "--close-after-ms", "300"});
  NEED_FRONT(front);
  runTest([&]() -> awaitable<void> {
    auto leg = co_await frontLeg(front);
    CO_ASSERT_OK(leg);
    auto& conn = leg->first;
    auto refused = conn.sendDatagram(pattern(1000));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().kind, ErrKind::too_large);
    EXPECT_EQ(refused.error().code, 697u);  // 700 - 1 type - 2 length
    auto why = co_await conn.waitEnded();
    EXPECT_EQ(why.kind, ErrKind::application) << why.text;
    EXPECT_EQ(why.code, 0u);
    EXPECT_NE(why.text.find("front closing"), std::string::npos) << why.text;
    auto d = co_await conn.receiveDatagram();
    EXPECT_FALSE(d);
    conn.close(0, "bye");  // after the peer closed: harmless
  });
}

TEST(QuicFront, RefusedProtocolsAreACryptoError) {
  testing_support::FrontProcess front(frontExe(), {"--knock-port", "-1", "--alpn", "tarn-relay/9"});
  NEED_FRONT(front);
  runTest([&]() -> awaitable<void> {
    auto conn = co_await dial(co_await asio::this_coro::executor, front.listen, tlsutil::Client(front.pin),
                              {}, in(10s));
    CO_ASSERT(!conn);
    EXPECT_EQ(conn.error().kind, ErrKind::transport);
    EXPECT_EQ(conn.error().code, 0x178u) << conn.error().text;
  });
}

}  // namespace
}  // namespace tarn::quic
