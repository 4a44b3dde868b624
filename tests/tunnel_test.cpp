// The tunnel end to end: real local sockets, a real tarn-front process and
// real QUIC on loopback.
#include "base/common.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "proto/table.h"
#include "frame/reassemble.h"
#include "quic/conn.h"
#include "quic/resolve.h"
#include "support/quic_echo_server.h"
#include "support/tunnel_harness.h"
#include "tlsutil/client.h"
#include "tunnel/control_reader.h"
#include "tunnel/diag.h"
#include "tunnel/hint.h"
#include "tunnel/knock_send.h"
#include "tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;
using tarn::tunnel::Config;
using tarn::tunnel::Tunnel;
using namespace tarn::testing_support;

// A front source that counts how it is used.
struct CountingSource final : tarn::tunnel::FrontSource {
  explicit CountingSource(std::string a) : addr(std::move(a)) {}
  std::string Current() override {
    ++current;
    return addr;
  }
  void Rotate() override { ++rotated; }
  std::string addr;
  std::atomic<int> current{0}, rotated{0};
};

TEST(Tunnel, GameDatagramsComeBackFromTheirPort) {
  LogTap log;
  Front front({"--players", "17"});
  Config c = localConfig(front);
  Running r(c);
  ASSERT_TRUE(r.t);
  auto& t = *r.t;

  EXPECT_EQ(t.PingMs(), 0);
  EXPECT_EQ(t.Players(), 0);
  auto w = t.WaitConnected({}, 0s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "still connecting - try again in a moment");
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_TRUE(t.WaitConnected(cancelled.get_token(), 10s).error().is(tarn::ErrKind::canceled));

  r.start();
  // No demand yet: nothing is dialled.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(front.events("connection").empty());

  // The first datagram asks for the leg; later ones travel.
  const int game = t.BoundPort(0);
  const int query = t.BoundPort(1);
  Game a, b, q;
  auto ra = a.exchange(game, "from a");
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->first, "from a");
  EXPECT_EQ(ra->second, game);
  EXPECT_TRUE(t.Connected());
  EXPECT_TRUE(t.WaitConnected({}, 0s));
  EXPECT_TRUE(t.WaitConnected(cancelled.get_token(), 0s));
  EXPECT_TRUE(log.has("tunnel: connected"));

  // Several local clients on one flow, and another flow, each get their own.
  b.send(game, "from b");
  a.send(game, "again a");
  q.send(query, "query");
  auto rb = b.receive();
  auto ra2 = a.receive();
  auto rq = q.receive();
  ASSERT_TRUE(rb && ra2 && rq);
  EXPECT_EQ(rb->first, "from b");
  EXPECT_EQ(ra2->first, "again a");
  EXPECT_EQ(rq->first, "query");
  EXPECT_EQ(rq->second, query);

  EXPECT_TRUE(waitFor([&] { return t.Players() == 17; }));
  EXPECT_TRUE(waitFor([&] { return t.PingMs() > 0; }));

  // A client gone before its answer arrives: the answer meets a closed port,
  // and the system's report of that must not end the flow's socket.
  {
    Game gone;
    gone.send(game, "nobody listens");
  }
  std::this_thread::sleep_for(100ms);
  auto rb2 = b.exchange(game, "still there");
  ASSERT_TRUE(rb2);
  EXPECT_EQ(rb2->first, "still there");

  EXPECT_EQ(front.events("connection").size(), 1u);

  // Close releases the local ports while the leg stays up.
  t.Close();
  EXPECT_TRUE(waitFor([&] { return canBind(game) && canBind(query); }));
}

TEST(Tunnel, SizesChooseDatagramOrBulk) {
  Front front({});
  Running r(autoConfig(front));
  ASSERT_TRUE(r.startConnected());
  const int port = r.t->BoundPort(9);

  struct Case {
    size_t size;
    bool bulk;
  };
  for (Case tc : {Case{0, false}, Case{996, false}, Case{997, true}, Case{20000, true}}) {
    SCOPED_TRACE(tc.size);
    Game g;
    std::string payload(tc.size, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    auto got = g.exchange(port, payload);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, payload);
    EXPECT_EQ(got->second, port);
    bool asDatagram = false, asBulk = false;
    for (auto& e : front.events("datagram")) {
      if (e["src_port"] == g.port() && e["type"] == "data" && e["length"] == tc.size + 4) {
        asDatagram = true;
      }
    }
    for (auto& e : front.events("bulk")) {
      if (e["src_port"] == g.port() && e["length"] == tc.size && e["flow"] == 9) asBulk = true;
    }
    EXPECT_EQ(asDatagram, !tc.bulk);
    EXPECT_EQ(asBulk, tc.bulk);
  }
}

// A game's datagrams sent back to back are taken from the socket several at
// a time: each arrives whole, a datagram as large as one can be too, wherever
// it falls among the small ones.
TEST(Tunnel, BackToBackDatagramsArriveWhole) {
  Front front({});
  Running r(autoConfig(front));
  ASSERT_TRUE(r.startConnected());
  const int port = r.t->BoundPort(0);
  constexpr size_t kLargest = 65507;  // the most an IPv4 datagram carries
  for (int large : {0, 5, 11}) {
    SCOPED_TRACE(large);
    Game g;
    std::multiset<std::string> sent, got;
    for (int i = 0; i < 12; ++i) {
      std::string d(i == large ? kLargest : size_t(20 + i), char('a' + i));
      g.send(port, d);
      sent.insert(std::move(d));
    }
    while (got.size() < sent.size()) {
      auto a = g.receive();
      if (!a) break;
      got.insert(a->first);
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " came back";
  }
}

TEST(Tunnel, SmallDatagramLimitShrinksTheBudget) {
  LogTap log;
  // 1 + 2 + 700: the largest datagram payload the launcher may send is 700.
  Front front({"--max-datagram", "703"});
  Running r(autoConfig(front));
  ASSERT_TRUE(r.startConnected());
  const int port = r.t->BoundPort(0);

  Game g;
  std::string big(996, 'b');
  auto got = g.exchange(port, big);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, big);
  EXPECT_TRUE(log.has("tunnel: datagram budget shrink -> 700\n"));
  std::vector<int> frags;
  for (auto& e : front.events("datagram")) {
    if (e["type"] == "fragment" && e["src_port"] == g.port()) frags.push_back(e["length"]);
  }
  EXPECT_EQ(frags, (std::vector<int>{690, 322}));

  // From now on 687 bytes and more go as bulk frames.
  Game h;
  std::string mid(687, 'm');
  auto got2 = h.exchange(port, mid);
  ASSERT_TRUE(got2);
  EXPECT_EQ(got2->first, mid);
  bool bulk = false;
  for (auto& e : front.events("bulk")) bulk = bulk || e["src_port"] == h.port();
  EXPECT_TRUE(bulk);
}

TEST(Tunnel, KnockAndCredential) {
  struct Case {
    std::string name;
    std::string alpn;
    std::string token;
    bool knocks;
    std::string credential;
    bool emulatedPath = false;  // knock and leg through a path emulator
  };
  const std::vector<Case> cases = {
      {"token on relay/6", "tarn-relay/6", "tok-123", true, "tok-123"},
      {"psk on relay/5", "tarn-relay/5", "tok-123", true, "psk-abc"},
      {"psk without token", "tarn-relay/6", "", false, "psk-abc"},
      {"token through an emulated path", "tarn-relay/6", "tok-123", true, "tok-123", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Front front({"--alpn", tc.alpn});
    auto path = tc.emulatedPath ? pathTo(front) : nullptr;
    Config c = path ? localConfig(front, *path) : localConfig(front);
    if (!path) c.KnockPort = front.knockPort();
    c.PSK = "psk-abc";
    c.TokenSource = [tok = tc.token] { return tok; };
    c.AutoConnect = true;
    Running r(c);
    ASSERT_TRUE(r.startConnected());
    if (path) {
      Game g;
      EXPECT_TRUE(g.exchange(r.t->BoundPort(0), "through the path"));
      auto n = path->counters();
      EXPECT_GT(n.upOut, 0u);
      EXPECT_GT(n.downOut, 0u);
    }

    auto all = front.events();
    auto at = [&](const std::string& kind) {
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i]["event"] == kind) return int(i);
      }
      return -1;
    };
    const int knock = at("knock"), conn = at("connection"), auth = at("auth");
    ASSERT_GE(conn, 0);
    ASSERT_GE(auth, 0);
    EXPECT_EQ(all[size_t(auth)]["credential"], tc.credential);
    EXPECT_EQ(all[size_t(auth)]["alpn"], tc.alpn);
    EXPECT_EQ(knock >= 0, tc.knocks);
    if (tc.knocks && knock >= 0) {
      EXPECT_LT(knock, conn);
      EXPECT_EQ(all[size_t(knock)]["token"], tc.token);
      EXPECT_EQ(all[size_t(knock)]["valid"], true);
    }
  }
}

TEST(Tunnel, FailedLegsGiveHints) {
  Front front({});
  Front otherVersion({"--alpn", "tarn-relay/9"});
  // A UDP socket that never answers: the dial runs into its time limit.
  Game blackhole;

  struct Case {
    std::string name;
    std::string front;
    std::string pin;
    std::string_view hint;
  };
  const std::vector<Case> cases = {
      {"no front", "", "", tarn::tunnel::kHintNoFront},
      {"wrong pin", front.listen, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", tarn::tunnel::kHintVersion},
      {"no common protocol", otherVersion.listen, otherVersion.pin, tarn::tunnel::kHintVersion},
      {"unreachable", "127.0.0.1:" + std::to_string(blackhole.port()), "x", tarn::tunnel::kHintFirewall},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogTap log;
    auto src = std::make_shared<CountingSource>(tc.front);
    Config c = localConfig();
    c.Fronts = src;
    c.Pin = tc.pin;
    Running r(c);
    ASSERT_TRUE(r.t);
    std::atomic<int> downs{0};
    r.t->OnStatus = [&](bool up) {
      if (!up) ++downs;
    };
    r.t->Connect();
    r.start();
    ASSERT_TRUE(waitFor([&] { return src->rotated > 0; }));
    auto w = r.t->WaitConnected({}, 0s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, tc.hint);
    EXPECT_TRUE(log.has("tunnel: " + std::string(tc.hint) + "\n"));
    EXPECT_GE(downs, 1);
    EXPECT_FALSE(r.t->Connected());
  }
}

TEST(Tunnel, EmptySourceFallsBackToTheBuiltInFront) {
  LogTap log;
  Front front({});
  Config c = localConfig();
  c.Fronts = std::make_shared<CountingSource>("");
  c.Front = front.listen;
  c.Pin = front.pin;
  c.AutoConnect = true;
  Running r(c);
  ASSERT_TRUE(r.startConnected());
  EXPECT_TRUE(log.has("tunnel: discovery unavailable, using built-in front\n"));
}

TEST(Tunnel, IdleLegIsDroppedAndRebuiltByTraffic) {
  LogTap log;
  Front front({"--players", "5"});
  auto src = std::make_shared<CountingSource>(front.listen);
  Config c = localConfig();
  c.Fronts = src;
  c.Pin = front.pin;
  c.IdleTimeout = 1ms;
  c.InitialGrace = 1ms;
  Running r(c);
  ASSERT_TRUE(r.t);
  // Ten requests before the loop runs merge into one.
  for (int i = 0; i < 10; ++i) r.t->Connect();
  r.start();
  ASSERT_TRUE(r.t->WaitConnected({}, patience));
  EXPECT_EQ(src->current, 1);
  EXPECT_TRUE(waitFor([&] { return r.t->Players() == 5; }));

  // The watchdog's first tick finds the leg idle.
  ASSERT_TRUE(waitFor([&] { return !r.t->Connected(); }));
  EXPECT_TRUE(log.has("tunnel: idle - dropping the leg until traffic or Play\n"));
  EXPECT_EQ(r.t->PingMs(), 0);
  EXPECT_EQ(r.t->Players(), 0);
  ASSERT_TRUE(waitFor([&] { return !front.events("close").empty(); }));
  EXPECT_EQ(front.events("close")[0]["reason"], "idle");
  // No hint, no rotation, and no new leg without demand.
  auto w = r.t->WaitConnected({}, 0s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "still connecting - try again in a moment");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(src->current, 1);
  EXPECT_EQ(src->rotated, 0);

  // The next datagram asks for a new leg.
  Game g;
  auto got = g.exchange(r.t->BoundPort(0), "wake");
  ASSERT_TRUE(got);
  EXPECT_EQ(src->current, 2);
  EXPECT_EQ(src->rotated, 0);
}

// A quiet leg is kept through its initial grace, however short the idle
// timeout: the watchdog's first tick (at 5 s) comes inside a 7-second grace
// and keeps it; a later tick drops it.
TEST(Tunnel, IdleLegIsKeptThroughItsInitialGrace) {
  Front front({});
  Config c = localConfig(front);
  c.IdleTimeout = 1ms;
  c.InitialGrace = 7s;
  c.AutoConnect = true;
  Running r(c);
  ASSERT_TRUE(r.t);
  // Taken before the leg exists, so the time to its drop is never short of
  // what the leg really lived.
  const auto before = std::chrono::steady_clock::now();
  r.start();
  ASSERT_TRUE(r.t->WaitConnected({}, patience));
  ASSERT_TRUE(waitFor([&] { return !r.t->Connected(); }, 7s + patience));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 7s) << "dropped inside its grace";
  ASSERT_TRUE(waitFor([&] { return !front.events("close").empty(); }));
  EXPECT_EQ(front.events("close")[0]["reason"], "idle");
}

TEST(Tunnel, ClosedLegIsRebuiltOnTheNextFront) {
  LogTap log;
  Front front({"--close-after-ms", "300"});
  auto src = std::make_shared<CountingSource>(front.listen);
  Config c = localConfig();
  c.Fronts = src;
  c.Pin = front.pin;
  c.AutoConnect = true;
  Running r(c);
  ASSERT_TRUE(r.t);
  std::atomic<int> ups{0};
  r.t->OnStatus = [&](bool up) {
    if (up) ++ups;
  };
  r.start();
  ASSERT_TRUE(waitFor([&] { return ups >= 2; }));
  EXPECT_GE(src->rotated, 1);
  EXPECT_TRUE(log.has("tunnel: connection lost, reconnecting\u2026\n"));
}

TEST(Tunnel, StopEndsALegWaitingForItsAuthAnswer) {
  Front front({"--no-auth-answer"});
  Running r(autoConfig(front));
  ASSERT_TRUE(r.t);
  std::atomic<int> downs{0};
  r.t->OnStatus = [&](bool up) {
    if (!up) ++downs;
  };
  r.start();
  ASSERT_TRUE(waitFor([&] { return !front.events("auth").empty(); }));
  auto stopped = std::async(std::launch::async, [&] {
    r.run.request_stop();
    r.run.join();
  });
  if (stopped.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "Run did not return after the stop";
    std::_Exit(1);  // a hung loop thread cannot be joined
  }
  EXPECT_EQ(downs, 1);
  EXPECT_FALSE(r.t->Connected());
  ASSERT_TRUE(waitFor([&] { return !front.events("close").empty(); }));
  EXPECT_EQ(front.events("close")[0]["reason"], "bye");
}

// Fronts taken in turn with their pins, moving on at every rotation.
struct FrontList final : tarn::tunnel::FrontSource, tarn::tunnel::PinSource {
  explicit FrontList(std::vector<std::pair<std::string, std::string>> f) : fronts(std::move(f)) {}
  std::string Current() override { return CurrentWithPin().first; }
  void Rotate() override { ++rotated; }
  std::pair<std::string, std::string> CurrentWithPin() override {
    return fronts[size_t(rotated.load()) % fronts.size()];
  }
  std::vector<std::pair<std::string, std::string>> fronts;
  std::atomic<int> rotated{0};
};

// A front that completes the handshake and then never answers the auth
// frame, or never even takes it, must not hold the tunnel: the leg fails at
// its time limit, like a front that cannot be reached, and the next front
// is tried.
TEST(Tunnel, FrontSilentAfterTheHandshakeFailsTheLegAndTheNextIsTried) {
  Front good({});
  Front silent({"--no-auth-answer"});
  tarn::quic::testing::EchoServerOptions noCredit;
  noCredit.maxStreamData = 0;  // the auth frame can never be sent
  tarn::quic::testing::EchoServer stingy(noCredit);
  struct Case {
    std::string name;
    std::string addr, pin;
  };
  const std::vector<Case> cases = {
      {"auth never answered", silent.listen, silent.pin},
      {"auth never taken", stingy.address(), stingy.pin()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogTap log;
    auto src = std::make_shared<FrontList>(
        std::vector<std::pair<std::string, std::string>>{{tc.addr, tc.pin}, {good.listen, good.pin}});
    Config c = localConfig();
    c.Fronts = src;
    c.AutoConnect = true;
    Running r(c);
    ASSERT_TRUE(r.startConnected());
    EXPECT_EQ(src->rotated, 1);
    EXPECT_TRUE(log.has("tunnel: " + std::string(tarn::tunnel::kHintFirewall) + "\n"));
    const size_t legs = good.events("connection").size();
    EXPECT_GE(legs, 1u);
    if (tc.name == "auth never answered") {
      ASSERT_TRUE(waitFor([&] { return !silent.events("close").empty(); }));
      EXPECT_EQ(silent.events("close").back()["reason"], "bye");
    } else {
      auto closed = stingy.waitClose(patience);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->reason, "bye");
    }
  }
}

// The knock's name lookup ends at its time limit or when the tunnel stops,
// also when the system's resolver never answers; a name that resolves gets
// its knock.
TEST(Tunnel, KnockGivesUpOnALookupThatNeverAnswers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Game listener;  // stands in for the front's knock listener
  struct Case {
    std::string name;
    bool hang, stopInside, fails;
    std::chrono::milliseconds limit;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"lookup hangs past the deadline", true, false, false, 300ms, false},
      {"tunnel stops during the lookup", true, true, false, 60000ms, false},
      {"name does not resolve", false, false, true, 60000ms, false},
      {"name resolves", false, false, false, 60000ms, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::stop_source stop;
    tarn::quic::Lookup lookup =
        [released, stop,
         tc](const std::string&) mutable -> tarn::Result<std::vector<boost::asio::ip::address>> {
      if (tc.stopInside) stop.request_stop();
      if (tc.hang) released.wait();
      if (tc.fails) return tarn::fail("Name or service not known");
      return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
    };
    std::optional<bool> sent;
    boost::asio::io_context io;
    auto knock = [&]() -> boost::asio::awaitable<void> {
      boost::asio::any_io_executor ex = io.get_executor();
      std::string host = "front.example";
      std::string token = "tok-123";
      std::stop_token stopping = stop.get_token();
      const auto by = tarn::quic::Clock::now() + tc.limit;
      const uint16_t port = listener.port();
      sent = co_await tarn::tunnel::sendKnockTo(ex, host, port, token, by, stopping, lookup);
    };
    boost::asio::co_spawn(io, knock(), boost::asio::detached);
    io.run_for(patience);
    ASSERT_TRUE(sent) << "the knock did not give up";
    EXPECT_EQ(*sent, tc.sent);
    auto got = listener.receive(tc.sent ? patience : 0ms);
    EXPECT_EQ(got.has_value(), tc.sent);
    if (got) {
      EXPECT_TRUE(got->first.starts_with("TARNK1 tok-123 ")) << got->first;
    }
  }
  release.set_value();
}

// A front that floods the launcher with large fragments of messages it
// never completes: what the launcher holds for them stays under the cap,
// and once the flood ends a timer drops them without any further fragment.
TEST(Tunnel, FragmentFloodIsBoundedAndExpires) {
  // 200 fragments of about 64 KiB: three times the cap.
  Front front({"--fragment-flood", "200"});
  Running r(autoConfig(front));
  ASSERT_TRUE(r.startConnected());
  // The first game datagram's echo starts the flood.
  Game g;
  ASSERT_TRUE(g.exchange(r.t->BoundPort(0), "start"));
  size_t most = 0;
  auto watch = [&] {
    most = std::max(most, r.t->HeldFragmentBytes());
    return !front.events("fragment_flood").empty() && most > 0;
  };
  ASSERT_TRUE(waitFor(watch));
  ASSERT_TRUE(waitFor([&] {
    most = std::max(most, r.t->HeldFragmentBytes());
    return r.t->HeldFragmentBytes() == 0;
  }));
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, tarn::frame::Reassembler::kMaxHeldBytes);
  // The leg still carries the game's traffic.
  auto got = g.exchange(r.t->BoundPort(0), "after the flood");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "after the flood");
}

// A front naming a local port no game has sent from on that flow (another
// program's port, say) gets nothing delivered there; the refusals are
// counted and logged once per leg. Once that port sends on the flow itself,
// it is a game of the flow like any other.
TEST(Tunnel, AnswersGoOnlyToPortsGamesSentFrom) {
  LogTap log;
  Game bystander;  // a local service that never talked to the tunnel
  Front front({"--echo-also-to-port", std::to_string(bystander.port())});
  Running r(autoConfig(front));
  ASSERT_TRUE(r.startConnected());
  const int port = r.t->BoundPort(0);

  Game g;
  for (int i = 0; i < 3; ++i) {
    auto got = g.exchange(port, "ping " + std::to_string(i));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "ping " + std::to_string(i));
  }
  ASSERT_TRUE(waitFor([&] { return r.t->RefusedDeliveries() >= 3; }));
  // A refused answer is counted instead of being sent, so nothing can be
  // on its way any more.
  EXPECT_FALSE(bystander.receive(0ms));
  const std::string line = "tunnel: not delivering to local port " + std::to_string(bystander.port()) +
                           " on flow 0: no game has sent from it\n";
  auto text = log.text();
  size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "logged more than once";

  // The bystander sends on the flow: its own answers and the copies now
  // reach it.
  auto own = bystander.exchange(port, "hello");
  ASSERT_TRUE(own);
  const uint64_t before = r.t->RefusedDeliveries();
  g.send(port, "copy");
  bool copy = false;
  for (int i = 0; i < 10 && !copy; ++i) {
    auto got = bystander.receive(patience);
    ASSERT_TRUE(got);
    copy = got->first == "copy";
  }
  EXPECT_TRUE(copy);
  EXPECT_EQ(r.t->RefusedDeliveries(), before);
}

// The log lines of this process through a pipe made beforehand, so they can
// be read while the process may open no descriptor at all.
class LogPipe {
 public:
  LogPipe() {
    if (pipe(fds_) != 0) return;
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    w_ = fdopen(fds_[1], "w");
    tarn::setLogOutput(w_);
  }
  ~LogPipe() {
    tarn::setLogOutput(stderr);
    if (w_) std::fclose(w_);
    if (fds_[0] >= 0) close(fds_[0]);
  }
  bool has(const std::string& s) {
    char b[4096];
    ssize_t n = 0;
    while ((n = read(fds_[0], b, sizeof b)) > 0) got_.append(b, size_t(n));
    return got_.find(s) != std::string::npos;
  }
  const std::string& text() const { return got_; }

 private:
  int fds_[2] = {-1, -1};
  std::FILE* w_ = nullptr;
  std::string got_;
};

// Running out of descriptors fails an accept on a game's TCP port; the
// port keeps accepting once descriptors are free again.
TEST(Tunnel, TCPPortKeepsAcceptingAfterAnAcceptError) {
  LogPipe log;
  Front front({});
  Config c = localConfig(front);
  c.TCPFlow = [](uint8_t flow) { return flow == 30; };
  c.AutoConnect = true;
  Running r(c);
  ASSERT_TRUE(r.startConnected());
  const int port = r.t->BoundPort(30);

  // The game's socket exists before descriptors run out; connecting needs
  // none, but the tunnel's accept does.
  int game = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(game, 0);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  const int lowestFree = fcntl(game, F_DUPFD, 0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit none = was;
  none.rlim_cur = rlim_t(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  auto at = loopback(port);
  const bool connected = connect(game, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  const std::string failed = "tunnel: accepting on TCP port " + std::to_string(port) + " failed: ";
  const bool sawFailure = connected && waitFor([&] { return log.has(failed); });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(sawFailure) << log.text();

  const std::string hello = "hello over tcp";
  ASSERT_EQ(send(game, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  std::string echoed;
  while (echoed.size() < hello.size()) {
    pollfd p{game, POLLIN, 0};
    if (poll(&p, 1, int(patience.count())) <= 0) break;
    char b[256];
    ssize_t n = recv(game, b, sizeof b, 0);
    if (n <= 0) break;
    echoed.append(b, size_t(n));
  }
  EXPECT_EQ(echoed, hello);
  close(game);
}

// Control frames as the tunnel reads them from a stream: the echo server
// returns exactly the bytes written, so the reader sees them split however
// the transport delivers them.
TEST(Tunnel, ControlReaderReadsFramesBackToBack) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<int, size_t>> frames;  // type and payload length, in order
    std::string end;                             // the error that ends the stream
  };
  std::vector<uint8_t> big = {0x20, 0xff, 0xfc};
  big.resize(3 + 0xfffc, 7);
  const std::vector<Case> cases = {
      {"count, bulk and empty frames",
       {0x24, 0x00, 0x02, '1', '7', 0x20, 0x00, 0x03, 0x01, 0x69, 0x7d, 0x22, 0x00, 0x00},
       {{4, 2}, {0, 3}, {2, 0}},
       "EOF"},
      {"largest bulk frame", big, {{0, 0xfffc}}, "EOF"},
      {"bad version", {0x35, 0x00, 0x00}, {}, "frame: bad control version"},
      {"cut in the header", {0x24, 0x00}, {}, "unexpected EOF"},
      {"cut in the payload", {0x24, 0x00, 0x05, '1'}, {}, "unexpected EOF"},
      {"nothing", {}, {}, "EOF"},
  };
  tarn::quic::testing::EchoServer echo;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    boost::asio::io_context io;
    std::vector<std::pair<int, size_t>> got;
    std::string end = "(not reached)";
    auto run = [&]() -> boost::asio::awaitable<void> {
      boost::asio::any_io_executor ex = io.get_executor();
      std::string addr = echo.address();
      tarn::tlsutil::ClientConfig tls = tarn::tlsutil::Client(echo.pin());
      tarn::quic::Settings settings;
      const auto by = tarn::quic::Clock::now() + patience;
      auto conn = co_await tarn::quic::dial(ex, addr, std::move(tls), std::move(settings), by);
      if (!conn) {
        end = "dial: " + conn.error().text;
        co_return;
      }
      auto stream = co_await conn->openStream(by);
      if (!stream) {
        end = "open: " + stream.error().text;
        co_return;
      }
      if (!tc.bytes.empty()) {
        std::span<const uint8_t> b(tc.bytes);
        if (auto st = co_await stream->write(b); !st) {
          end = "write: " + st.error().text;
          co_return;
        }
      }
      (void)stream->closeWrite();
      tarn::tunnel::ControlReader reader(*stream);
      for (;;) {
        auto f = co_await reader.next();
        if (!f) {
          end = f.error().text;
          break;
        }
        got.emplace_back(f->Type, f->Payload.size());
      }
      conn->close(0, "bye");
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run_for(patience);
    EXPECT_EQ(got, tc.frames);
    EXPECT_EQ(end, tc.end);
  }
}

// Ports free for both UDP and TCP on loopback, taken below the system's
// ephemeral range: a port the system hands out to any socket (another test's
// client connection, say) could otherwise be taken between this check and the
// test's own use of it.
std::vector<int> freePorts(size_t n) {
  std::vector<int> ports;
  int port = 20000 + int(getpid() % 500) * 20;
  while (ports.size() < n && port < 32768) {
    if (canBind(port) && canBindTCP(port)) ports.push_back(port);
    ++port;
  }
  EXPECT_EQ(ports.size(), n);
  return ports;
}

// A socket holding one port.
struct Holder {
  explicit Holder(int port, int type = SOCK_DGRAM) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) listen(fd, 1);
  }
  ~Holder() { close(fd); }
  int fd;
};

TEST(Tunnel, NewBindsEveryFlow) {
  const size_t n = size_t(tarn::proto::NumFlows());
  struct Case {
    std::string name;
    size_t ports;
    int busyFlow;  // -1: none
    bool fails;
    int busyType = SOCK_DGRAM;
  };
  const std::vector<Case> cases = {
      {"longer list adds flows", n + 3, -1, false},
      {"game port in use", n, 0, true},
      {"query port in use", n, 13, true},
      {"browse port in use", n, 6, false},
      {"TCP port of a TCP flow in use", n, 30, true, SOCK_STREAM},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogTap log;
    auto ports = freePorts(tc.ports);
    std::optional<Holder> busy;
    if (tc.busyFlow >= 0) busy.emplace(ports[size_t(tc.busyFlow)], tc.busyType);
    Config c;
    c.LocalPorts = ports;
    c.TCPFlow = [](uint8_t flow) { return flow == 30; };
    auto t = Tunnel::New(c);
    if (tc.fails) {
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().text.find(std::to_string(ports[size_t(tc.busyFlow)])), std::string::npos);
      busy.reset();
      for (int p : ports) EXPECT_TRUE(canBind(p)) << p;
      EXPECT_TRUE(canBindTCP(ports[30]));
      continue;
    }
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_EQ((*t)->NumSockets(), tc.ports);
    for (size_t f = 0; f < tc.ports; ++f) {
      EXPECT_EQ((*t)->BoundPort(f), int(f) == tc.busyFlow ? 0 : ports[f]) << f;
    }
    EXPECT_FALSE(canBindTCP(ports[30]));
    if (tc.busyFlow >= 0) {
      EXPECT_TRUE(log.has("tunnel: skipping optional browse port " +
                          std::to_string(ports[size_t(tc.busyFlow)]) + ": "));
    }
    (*t)->Close();
    EXPECT_TRUE(canBindTCP(ports[30]));
    for (size_t f = 0; f < tc.ports; ++f) {
      if (int(f) != tc.busyFlow) {
        EXPECT_TRUE(canBind(ports[f])) << ports[f];
      }
    }
  }
}

TEST(Tunnel, ShortPortListIsIgnored) {
  Config c;
  c.LocalPorts.assign(size_t(tarn::proto::NumFlows()) - 1, 0);
  auto t = Tunnel::New(c);
  if (!t) GTEST_SKIP() << "the server ports are taken on this machine: " << t.error().text;
  EXPECT_EQ((*t)->NumSockets(), size_t(tarn::proto::NumFlows()));
  EXPECT_EQ((*t)->BoundPort(0), 7707);
  EXPECT_EQ((*t)->BoundPort(41), 27066);
}

// The figures follow the traffic: a front that drops 30 % of what it
// receives makes QUIC declare packets lost, and every count stays
// consistent with the others and with QUIC's own.
TEST(TunnelDiag, FiguresMoveWithTrafficAndLoss) {
  Front front({"--drop-percent", "30"});
  Config c = localConfig(front);
  c.AutoConnect = true;
  Running r(c);
  ASSERT_TRUE(r.startConnected());
  auto& t = *r.t;
  const int port = t.BoundPort(0);

  Game g;
  uint64_t sent = 0;
  auto lostSome = [&] {
    for (int i = 0; i < 20; ++i, ++sent) g.send(port, "datagram " + std::to_string(sent));
    while (g.receive(0ms)) {
    }
    auto s = t.LatestSample();
    return s && s->packetsLost > 0 && s->datagramsSent >= 200 && s->datagramsReceived > 0;
  };
  ASSERT_TRUE(waitFor(lostSome)) << "no loss seen after " << sent << " datagrams";

  tarn::tunnel::Report rep = t.Diag();
  ASSERT_TRUE(rep.haveCurrent);
  const auto& cur = rep.current;
  EXPECT_TRUE(cur.up);
  EXPECT_GT(cur.rttUs, 0);
  EXPECT_GT(cur.rttLatestUs, 0);
  EXPECT_LE(cur.packetsLost, cur.packetsSent);
  EXPECT_LE(cur.datagramsSent, sent);
  EXPECT_LE(cur.datagramsReceived, cur.datagramsSent);
  EXPECT_GT(cur.packetsSent, 0u);
  EXPECT_EQ(cur.bulkFrames, 0u);
  EXPECT_GT(cur.bytesUp, 0u);
  EXPECT_LE(cur.bytesDown, cur.bytesUp);

  // The one flow used carries every datagram counted.
  ASSERT_EQ(rep.flows.size(), t.NumSockets());
  EXPECT_EQ(rep.flows[0].port, port);
  EXPECT_EQ(rep.flows[0].sent, cur.datagramsSent);
  EXPECT_EQ(rep.flows[0].received, cur.datagramsReceived);
  for (size_t i = 1; i < rep.flows.size(); ++i) EXPECT_EQ(rep.flows[i].sent, 0u) << i;

  ASSERT_TRUE(rep.legUp);
  EXPECT_EQ(rep.leg.front, front.listen);
  EXPECT_EQ(rep.leg.protocol, 6);
  EXPECT_GE(rep.legsMade, 1u);

  // The history is oldest first and its counts never go back.
  ASSERT_FALSE(rep.history.empty());
  for (size_t i = 1; i < rep.history.size(); ++i) {
    EXPECT_LE(rep.history[i - 1].t, rep.history[i].t);
    EXPECT_LE(rep.history[i - 1].packetsSent, rep.history[i].packetsSent);
    EXPECT_LE(rep.history[i - 1].packetsLost, rep.history[i].packetsLost);
    EXPECT_LE(rep.history[i - 1].datagramsSent, rep.history[i].datagramsSent);
  }

  // A later sample has moved on with more traffic.
  const uint64_t before = cur.datagramsSent;
  ASSERT_TRUE(waitFor([&] {
    g.send(port, "more");
    auto s = t.LatestSample();
    return s && s->datagramsSent > before;
  }));

  // The document the panel serves carries the same figures.
  std::string doc = tarn::tunnel::DiagJSON(t.Diag(), "1.2.3", "linux/amd64", 1, {"a line"});
  auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["leg"]["front"], front.listen);
  // The QUIC library by the version the linked library reports.
  EXPECT_EQ(j["quic"], std::string("ngtcp2 ") + NGTCP2_VERSION);
  EXPECT_GE(j["current"]["packets_lost"].get<int64_t>(), 1);
  EXPECT_TRUE(j["current"]["dropped"].contains("reassembly_expired"));
  EXPECT_EQ(j["flows"][0]["port"], port);
  EXPECT_EQ(j["log"], nlohmann::json::array({"a line"}));
}

// The ring keeps exactly ten minutes of samples: the 601st pushes out the
// oldest, order stays oldest first, and the storage never moves or grows.
TEST(TunnelDiag, HistoryRingHoldsTenMinutes) {
  using tarn::tunnel::History;
  using tarn::tunnel::Sample;
  static_assert(History::capacity == 600);
  static_assert(std::is_trivially_copyable_v<Sample>, "a sample owns no memory");
  auto h = std::make_unique<History>();
  const Sample* storage = h->data();
  EXPECT_TRUE(h->empty());
  for (int64_t i = 1; i <= 600; ++i) h->push(Sample{.t = i});
  ASSERT_EQ(h->size(), 600u);
  EXPECT_EQ((*h)[0].t, 1);
  EXPECT_EQ(h->back().t, 600);
  h->push(Sample{.t = 601});
  ASSERT_EQ(h->size(), 600u);
  EXPECT_EQ((*h)[0].t, 2);
  EXPECT_EQ(h->back().t, 601);
  for (int64_t i = 602; i <= 1500; ++i) h->push(Sample{.t = i});
  ASSERT_EQ(h->size(), 600u);
  for (size_t i = 0; i < h->size(); ++i) ASSERT_EQ((*h)[i].t, int64_t(901 + i)) << i;
  EXPECT_EQ(h->data(), storage);
}

TEST(Tunnel, Hints) {
  using namespace tarn;
  using namespace tarn::tunnel;
  struct Case {
    Error err;
    std::string_view hint;
  };
  const std::vector<Case> cases = {
      {errNoFront(), kHintNoFront},
      {wrap("session", errNoFront()), kHintNoFront},
      {Error{"crypto", ErrKind::transport, 0x178}, kHintVersion},
      {Error{"crypto", ErrKind::transport, 0x100}, kHintVersion},
      {Error{"crypto", ErrKind::transport, 0x1ff}, kHintVersion},
      {Error{"other", ErrKind::transport, 0x200}, kHintLost},
      {Error{"dial: deadline", ErrKind::deadline}, kHintFirewall},
      {Error{"application", ErrKind::application, 0}, kHintLost},
      {Error{"not no front available"}, kHintLost},
      // The kind decides, not the words.
      {Error{"session: no front available"}, kHintLost},
  };
  for (const auto& tc : cases) EXPECT_EQ(failureHint(tc.err), tc.hint) << tc.err.text;
  EXPECT_EQ(kHintNoFront.substr(kHintNoFront.size() - 3), "\u2026");
}

}  // namespace
