// The game's TCP connections relayed through the tunnel end to end: real
// local TCP sockets, a real tarn-front process and real QUIC on loopback.
#include "base/common.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic/rcvbuf_warning.h"
#include "support/tunnel_harness.h"
#include "tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;
using tarn::tunnel::Config;
using tarn::tunnel::Tunnel;
using namespace tarn::testing_support;

// Every flow on a free port; flows 0 and 1 also take TCP.
Config tcpConfig(const FrontProcess& front) {
  Config c = localConfig(front);
  c.TCPFlow = [](uint8_t f) { return f < 2; };
  return c;
}

// Two connections at once, on two flows, each carrying a few MiB both ways
// and half-closed by the game: the front echoes everything, sees the end of
// the game's side, and ends its own, which the game sees after the echo.
// The first connection is also what asks for the leg.
TEST(TunnelTCP, BytesBothWaysAndHalfClose) {
  // As in the launcher: the system's receive-buffer limit is not our line.
  EnvVar quiet(tarn::quic::kNoReceiveBufferWarning, "true");
  LogTap log;
  Front front({"--tcp-mode", "echo"});
  Running r(tcpConfig(front));
  ASSERT_TRUE(r.t);
  r.start();
  EXPECT_FALSE(r.t->Connected());

  struct Case {
    uint8_t flow;
    size_t size;
  };
  const std::vector<Case> cases = {{0, 3u << 20}, {1, (2u << 20) + 12345}};
  std::vector<std::unique_ptr<GameTCP>> games;
  std::vector<std::string> sent;
  for (const auto& tc : cases) {
    games.push_back(std::make_unique<GameTCP>(r.t->BoundPort(tc.flow)));
    ASSERT_TRUE(games.back()->connected);
    sent.push_back(randomBytes(tc.size, tc.flow + 1));
  }
  std::vector<std::jthread> writers;
  for (size_t i = 0; i < cases.size(); ++i) {
    writers.emplace_back([&, i] {
      EXPECT_TRUE(games[i]->sendAll(sent[i]));
      games[i]->shutdownWrite();
    });
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    auto [ended, got] = games[i]->readToEnd();
    EXPECT_TRUE(ended) << "flow " << int(cases[i].flow);
    EXPECT_EQ(got.size(), sent[i].size());
    EXPECT_TRUE(got == sent[i]) << "flow " << int(cases[i].flow);
  }
  writers.clear();

  ASSERT_TRUE(waitFor([&] { return front.events("tcp_end").size() == cases.size(); }));
  auto tcp = front.events("tcp");
  ASSERT_EQ(tcp.size(), cases.size());
  std::set<int> flows;
  for (auto& e : tcp) {
    flows.insert(e["flow"].get<int>());
    EXPECT_FALSE(e.contains("payload_length"));
  }
  EXPECT_EQ(flows, (std::set<int>{0, 1}));
  // One leg carried both, and the relays logged nothing of their own.
  EXPECT_EQ(front.events("connection").size(), 1u);
  auto text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with("tunnel: connected\n")) << text;
}

// Connections share the leg: several streaming as fast as they can, both
// ways, all move on together; none waits for another to finish.
TEST(TunnelTCP, BusyRelaysShareTheLeg) {
  Front front({"--tcp-mode", "echo"});
  Running r(tcpConfig(front));
  ASSERT_TRUE(r.t);
  r.start();

  struct Busy {
    explicit Busy(int port) : conn(port) {}
    GameTCP conn;
    std::atomic<size_t> echoed{0};
    std::jthread writer, reader;
  };
  constexpr int relays = 4;
  const std::string chunk = randomBytes(64 * 1024, 3);
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<Busy>> busy;
  // However the test ends, the writers stop first, so every relay ends and
  // its reader with it.
  struct StopWriters {
    std::atomic<bool>& done;
    ~StopWriters() { done = true; }
  } stopWriters{done};
  for (int i = 0; i < relays; ++i) {
    busy.push_back(std::make_unique<Busy>(r.t->BoundPort(size_t(i % 2))));
    Busy& b = *busy.back();
    ASSERT_TRUE(b.conn.connected);
    b.writer = std::jthread([&] {
      while (!done && b.conn.sendAll(chunk)) {
      }
      b.conn.shutdownWrite();
    });
    b.reader = std::jthread([&] {
      for (;;) {
        auto got = b.conn.readN(chunk.size());
        if (got.empty()) break;
        b.echoed += got.size();
      }
    });
  }
  auto total = [&] {
    size_t n = 0;
    for (auto& b : busy) n += b->echoed;
    return n;
  };
  const size_t target = 32u << 20;
  ASSERT_TRUE(waitFor([&] { return total() >= target; }));
  std::vector<size_t> shares;
  for (auto& b : busy) shares.push_back(b->echoed);
  done = true;
  for (size_t i = 0; i < shares.size(); ++i) {
    EXPECT_GE(shares[i], target / relays / 2) << "relay " << i << " of " << testing::PrintToString(shares);
  }
}

// The front ending or resetting its side ends what the game receives; the
// connection is closed once the game's bytes have nowhere to go. A leg that ends closes
// the connections it carries. Neither touches the game's other connection.
TEST(TunnelTCP, FrontOrLegEndClosesTheConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> front;
  };
  const std::vector<Case> cases = {
      {"front ends the stream", {"--tcp-mode", "close"}},
      {"front resets the stream", {"--tcp-mode", "reset"}},
      {"leg closed by the front", {"--tcp-mode", "silent", "--close-after-ms", "1500"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Front front(tc.front);
    Running r(tcpConfig(front));
    ASSERT_TRUE(r.t);
    r.start();
    GameTCP g(r.t->BoundPort(0));
    ASSERT_TRUE(g.connected);
    ASSERT_TRUE(waitFor([&] { return front.events("tcp").size() == 1; }));
    auto [ended, got] = g.readToEnd();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(g.closedWithin(patience));
  }
}

// Without a leg within the limit the connection is closed without a byte;
// the front never saw a relay.
TEST(TunnelTCP, NoLegInTimeClosesWithoutAByte) {
  Front front({"--no-auth-answer"});
  Running r(tcpConfig(front));
  ASSERT_TRUE(r.t);
  r.start();
  GameTCP g(r.t->BoundPort(1));
  ASSERT_TRUE(g.connected);
  auto [ended, got] = g.readToEnd();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(front.events("tcp").empty());
  EXPECT_FALSE(front.events("connection").empty());
}

// TCP bytes are not activity: a leg that carries only a busy relay is
// dropped by the idle watchdog, and the relay with it.
TEST(TunnelTCP, IdleWatchdogDropsALegCarryingOnlyTCP) {
  LogTap log;
  Front front({"--tcp-mode", "echo"});
  Config c = tcpConfig(front);
  c.IdleTimeout = 1s;
  c.InitialGrace = 1ms;
  Running r(c);
  ASSERT_TRUE(r.t);
  r.start();
  GameTCP g(r.t->BoundPort(0));
  ASSERT_TRUE(g.connected);
  const std::string ping = "ping";
  bool closed = waitFor([&] {
    if (!g.sendAll(ping)) return true;
    return g.readN(ping.size()) != ping;
  });
  EXPECT_TRUE(closed);
  EXPECT_NE(log.text().find("tunnel: idle - dropping the leg until traffic or Play\n"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return !front.events("close").empty(); }));
  EXPECT_EQ(front.events("close")[0]["reason"], "idle");
}

// Close stops accepting; a connection already relayed goes on. One still
// relayed when the tunnel goes away is simply dropped.
TEST(TunnelTCP, CloseKeepsRunningRelays) {
  Front front({"--tcp-mode", "echo"});
  std::optional<GameTCP> leftOpen;  // outlives the tunnel
  Running r(tcpConfig(front));
  ASSERT_TRUE(r.t);
  r.start();
  const int port = r.t->BoundPort(0);
  GameTCP before(port);
  ASSERT_TRUE(before.connected);
  ASSERT_TRUE(before.sendAll(std::string("one")));
  ASSERT_EQ(before.readN(3), "one");
  leftOpen.emplace(r.t->BoundPort(1));
  ASSERT_TRUE(leftOpen->sendAll(std::string("open")));
  ASSERT_EQ(leftOpen->readN(4), "open");

  r.t->Close();
  GameTCP after(port);
  EXPECT_FALSE(after.connected);

  ASSERT_TRUE(before.sendAll(std::string("two")));
  EXPECT_EQ(before.readN(3), "two");
  before.shutdownWrite();
  auto [ended, rest] = before.readToEnd();
  EXPECT_TRUE(ended);
  EXPECT_EQ(rest, "");
}

}  // namespace
