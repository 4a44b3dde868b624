// The tunnel against fronts that misbehave, a lossy path and a busy
// machine: real local sockets, a real tarn-front process and real QUIC on
// loopback. The tunnel keeps working, loses nothing it carries reliably,
// and leaks no descriptor or thread.
#include "base/common.h"

#include <poll.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tunnel_harness.h"
#include "tlsutil/selfsigned.h"
#include "tunnel/hint.h"

namespace {

using namespace std::chrono_literals;
using namespace tarn::testing_support;
using tarn::tunnel::Config;

// Fronts that misbehave on the control stream, in the handshake or by
// closing every leg: the tunnel keeps (re)dialling, crashes on nothing,
// and has as many descriptors and threads afterwards as before.
TEST(TunnelFaults, HostileFrontsLeakNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> front;
    size_t legs;             // connections the front must have seen
    std::string closedWith;  // the launcher's close reason; empty: the leg stays up
  };
  const std::vector<Case> cases = {
      {"count that is not a number, short bulk frame, garbage datagram, empty packet",
       {"--players", "17", "--after-auth", "bad-count,short-bulk,garbage-datagram,empty-packet"},
       1,
       ""},
      {"control frame of another version", {"--after-auth", "bad-version"}, 2, "stream read failed"},
      {"control stream reset", {"--after-auth", "reset"}, 2, "stream read failed"},
      {"closed in the handshake", {"--handshake-close"}, 0, ""},
      {"every leg closed soon", {"--close-after-ms", "100"}, 6, ""},
  };

  // What the first tunnel sets up once for the whole process (the TLS
  // library, the logger) is not a leak.
  {
    Front warm({});
    Config c = localConfig(warm);
    c.AutoConnect = true;
    Running r(c);
    ASSERT_TRUE(r.startConnected());
  }
  const int fdsBefore = openDescriptors();
  const int threadsBefore = threadCount();

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogTap log;
    Front front(tc.front);
    Config c = localConfig(front);
    c.AutoConnect = true;
    Running r(c);
    ASSERT_TRUE(r.t);
    r.start();

    if (tc.name.starts_with("count")) {
      ASSERT_TRUE(r.t->WaitConnected({}, patience));
      ASSERT_TRUE(waitFor([&] { return r.t->Players() == 17; }));
      // A bulk frame's echo comes after the bad frames on the same stream:
      // once it is back, the tunnel has read past all of them.
      Game g;
      std::string big(3000, 'b');
      auto back = g.exchange(r.t->BoundPort(0), big);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->first, big);
      EXPECT_EQ(r.t->Players(), 17);
      EXPECT_TRUE(r.t->Connected());
      EXPECT_EQ(front.events("connection").size(), 1u);
      EXPECT_TRUE(front.events("close").empty());
    } else if (tc.legs == 0) {
      ASSERT_TRUE(waitFor([&] { return front.events("close").size() >= 2; }));
      auto w = r.t->WaitConnected({}, 0s);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().text, tarn::tunnel::kHintLost);
      EXPECT_TRUE(log.has("tunnel: " + std::string(tarn::tunnel::kHintLost) + "\n"));
      EXPECT_TRUE(front.events("connection").empty());
    } else {
      ASSERT_TRUE(waitFor([&] { return front.events("connection").size() >= tc.legs; }));
      if (!tc.closedWith.empty()) {
        auto closes = front.events("close");
        ASSERT_FALSE(closes.empty());
        EXPECT_EQ(closes[0]["by"], "launcher");
        EXPECT_EQ(closes[0]["reason"], tc.closedWith);
      }
    }
  }

  EXPECT_TRUE(waitFor([&] { return openDescriptors() == fdsBefore; }))
      << openDescriptors() << " descriptors open, " << fdsBefore << " before";
  EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore; }))
      << threadCount() << " threads, " << threadsBefore << " before";
}

// A front that crashes and comes back on the same address with the same
// key: the leg's next packet meets a stateless reset, and the tunnel dials
// the new process.
TEST(TunnelFaults, RestartedFrontIsRedialled) {
  TempDir dir;
  auto id = tarn::tlsutil::makeSelfSigned({"localhost", "127.0.0.1"});
  ASSERT_TRUE(id) << id.error().text;
  const auto cert = (dir.path / "cert.pem").string(), key = (dir.path / "key.pem").string();
  std::ofstream(cert) << id->certPEM;
  std::ofstream(key) << id->keyPEM;

  auto first = std::make_unique<Front>(std::vector<std::string>{"--cert", cert, "--key", key});
  const std::string addr = first->listen;
  Config c = localConfig(*first);
  c.AutoConnect = true;
  Running r(c);
  ASSERT_TRUE(r.startConnected());
  const int port = r.t->BoundPort(0);
  Game g;
  ASSERT_TRUE(g.exchange(port, "before"));

  first->kill();
  first.reset();
  Front second({"--cert", cert, "--key", key, "--listen", addr});
  ASSERT_EQ(second.listen, addr);

  // Well within the 30 s idle limit, which would also end the dead leg.
  auto back = g.exchange(port, "after", 10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "after");
  EXPECT_FALSE(second.events("reset").empty());
  EXPECT_EQ(second.events("connection").size(), 1u);
}

// A path that loses and reorders packets both ways, at the development
// front itself or on an emulated path to either front: game datagrams may be
// lost, as on any UDP path, but what travels as bulk frames and relayed TCP
// bytes arrives whole, once and in order, and the one leg carries it all.
TEST(TunnelFaults, LossyPathLosesNoBulkFrameOrTCPByte) {
  const PathDirection lossy{.delay = 10ms, .jitter = 3ms, .loss = 0.05, .duplicate = 0.01, .reorder = 0.05};
  struct Case {
    std::string name;
    bool quicGo;                       // the quic-go front, else the development front
    std::vector<std::string> front;    // the development front's arguments
    std::optional<PathSettings> path;  // through an emulated path
  };
  const std::vector<Case> cases = {
      {"development front dropping and reordering",
       false,
       {"--drop-percent", "15", "--reorder-percent", "15"}},
      {"development front, lossy path", false, {}, PathSettings{lossy, lossy}},
      {"quic-go front, lossy path", true, {}, PathSettings{lossy, lossy}},
  };
  bool skipped = false;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.quicGo && !PeerFront::built()) {
      skipped = true;
      continue;
    }
    std::unique_ptr<FrontProcess> front;
    if (tc.quicGo) {
      front = std::make_unique<PeerFront>();
    } else {
      front = std::make_unique<Front>(tc.front);
    }
    auto path = tc.path ? pathTo(*front, 29) : nullptr;
    if (path) path->set(*tc.path);
    Config c = path ? localConfig(*front, *path) : localConfig(*front);
    c.TCPFlow = [](uint8_t f) { return f == 0; };
    c.AutoConnect = true;
    Running r(c);
    ASSERT_TRUE(r.startConnected());

    // Relayed TCP, while the datagrams below share the path.
    GameTCP conn(r.t->BoundPort(0));
    ASSERT_TRUE(conn.connected);
    const std::string stream = randomBytes(512 * 1024, 7);
    std::jthread writer([&] {
      EXPECT_TRUE(conn.sendAll(stream));
      conn.shutdownWrite();
    });

    // Bulk frames: larger than any datagram the tunnel sends.
    Game bulk;
    const int bulkPort = r.t->BoundPort(2);
    std::vector<std::string> sent;
    for (int i = 0; i < 30; ++i) {
      sent.push_back(std::to_string(i) + ":" + randomBytes(1500, unsigned(100 + i)));
      bulk.send(bulkPort, sent.back());
    }

    // Small game datagrams, paced a little.
    Game small;
    const int smallPort = r.t->BoundPort(3);
    std::set<std::string> smallSent;
    for (int i = 0; i < 200; ++i) {
      smallSent.insert("small " + std::to_string(i));
      small.send(smallPort, "small " + std::to_string(i));
      std::this_thread::sleep_for(1ms);
    }

    std::vector<std::string> bulkBack;
    while (bulkBack.size() < sent.size()) {
      auto got = bulk.receive(patience);
      if (!got) break;
      EXPECT_EQ(got->second, bulkPort);
      bulkBack.push_back(got->first);
    }
    EXPECT_EQ(bulkBack, sent);

    auto [ended, echoed] = conn.readToEnd();
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(echoed.size(), stream.size());
    EXPECT_TRUE(echoed == stream);

    std::set<std::string> smallBack;
    while (auto got = small.receive(1s)) {
      EXPECT_TRUE(smallSent.contains(got->first)) << got->first;
      EXPECT_TRUE(smallBack.insert(got->first).second) << "twice: " << got->first;
    }
    EXPECT_FALSE(smallBack.empty());
    EXPECT_EQ(front->events("connection").size(), 1u);
    EXPECT_EQ(r.t->Diag().legsMade, 1u);
  }
  if (skipped) GTEST_SKIP() << PeerFront::kMissing;
}

// Every flow busy at once with several game clients each: every client gets
// its own answers, from the port it sent to, and nobody else's.
TEST(TunnelFaults, EveryFlowBusyWithSeveralClients) {
  Front front({});
  Running r(autoConfig(front));
  ASSERT_TRUE(r.startConnected());

  constexpr int clientsPerFlow = 3, rounds = 10;
  const int flows = tarn::proto::NumFlows();
  struct Client {
    int flow;
    int port;
    std::unique_ptr<Game> game = std::make_unique<Game>();
    int answered = 0;  // rounds answered
  };
  std::vector<Client> clients;
  for (int f = 0; f < flows; ++f) {
    for (int k = 0; k < clientsPerFlow; ++k) clients.push_back({f, r.t->BoundPort(size_t(f))});
  }
  auto message = [](size_t client, int round) {
    return "client " + std::to_string(client) + " round " + std::to_string(round);
  };

  std::vector<pollfd> polls;
  for (auto& cl : clients) polls.push_back({cl.game->fd(), POLLIN, 0});
  auto until = std::chrono::steady_clock::now() + patience;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) clients[i].game->send(clients[i].port, message(i, round));
    auto resendAt = std::chrono::steady_clock::now() + 1s;
    for (;;) {
      bool all = true;
      for (auto& cl : clients) all = all && cl.answered > round;
      if (all || std::chrono::steady_clock::now() > until) break;
      if (std::chrono::steady_clock::now() > resendAt) {
        // Datagrams may be lost anywhere; ask again.
        for (size_t i = 0; i < clients.size(); ++i) {
          if (clients[i].answered <= round) clients[i].game->send(clients[i].port, message(i, round));
        }
        resendAt = std::chrono::steady_clock::now() + 1s;
      }
      if (poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        auto got = clients[i].game->receive(0ms);
        if (!got) continue;
        EXPECT_EQ(got->second, clients[i].port);
        // An answer to a repeated question may come late: any round so far
        // is this client's own; another client's never is.
        bool own = false;
        for (int rr = 0; rr <= round; ++rr) own = own || got->first == message(i, rr);
        EXPECT_TRUE(own) << "client " << i << " got " << got->first;
        if (got->first == message(i, round)) clients[i].answered = round + 1;
      }
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i].answered, rounds) << "client " << i << " on flow " << clients[i].flow;
  }
  EXPECT_EQ(front.events("connection").size(), 1u);
}

}  // namespace
