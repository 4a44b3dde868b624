// The tunnel on a player's network: the development front and a quic-go
// front behind the path emulator (a NAT in user space that delays, drops,
// blacks out and re-addresses datagrams). A rebinding, an outage and a
// lossy path each leave the game's traffic flowing again well before the
// 30 s idle timeout would have ended the leg; loss and short silences never
// replace a leg. Bounds are generous: they separate working from broken
// (broken is 11 s to forever), never measure speed.
#include "base/common.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quic/rcvbuf_warning.h"
#include "support/path_emulator.h"
#include "support/tunnel_harness.h"
#include "tunnel/hint.h"

namespace {

using namespace std::chrono_literals;
using namespace tarn::testing_support;
using tarn::tunnel::Config;
using SteadyClock = std::chrono::steady_clock;

// Well before the transport's 30 s idle timeout, which is what ended a
// silent leg before.
constexpr auto kRecoveryBound = 8s;

// A player's path: 40 ms of round trip with a little jitter.
const PathSettings kPlayerPath{{20ms, 2ms}, {20ms, 2ms}};

struct FrontKind {
  std::string name;
  bool migrates;  // follows a client to a new address
  std::function<std::unique_ptr<FrontProcess>()> start;
};

// The development front echoes TCP relay streams only when asked; the
// quic-go front always does.
const FrontKind kDevFront{"development front", true, [] {
                            return std::make_unique<Front>(std::vector<std::string>{"--tcp-mode", "echo"});
                          }};
const FrontKind kPeerFront{"quic-go front", false, [] { return std::make_unique<PeerFront>(); }};

// A front process behind an emulated path, and a tunnel dialling it
// through that path (with a token, so that it knocks); flow 0 also takes
// TCP.
struct Stand {
  Stand(const FrontKind& kind, uint64_t seed) : front(kind.start()), path(pathTo(*front, seed)) {
    if (!path) return;
    Config c = localConfig(*front, *path);
    c.Token = "path-test-token";
    c.AutoConnect = true;
    c.TCPFlow = [](uint8_t f) { return f == 0; };
    run = std::make_unique<Running>(c);
    path->set(kPlayerPath);
  }
  bool up() { return path && run && run->startConnected(); }
  int port() const { return run->t->BoundPort(0); }
  uint64_t legs() const { return run->t->Diag().legsMade; }

  std::unique_ptr<FrontProcess> front;
  std::unique_ptr<FrontPath> path;
  std::unique_ptr<Running> run;
};

// A game sending a datagram every 20 ms, as a game does, each with its own
// number; the front echoes them.
class Traffic {
 public:
  explicit Traffic(int port) : port_(port) {}

  // Sends for d; answers how many came back of those sent in that time.
  int pump(std::chrono::milliseconds d) {
    const uint64_t first = next_;
    int answered = 0;
    const auto end = SteadyClock::now() + d;
    while (SteadyClock::now() < end) answered += step(first);
    return answered;
  }
  // Sends until one sent from now on comes back; how long that took, or
  // nothing within limit.
  std::optional<std::chrono::milliseconds> answeredWithin(std::chrono::milliseconds limit) {
    const uint64_t first = next_;
    const auto start = SteadyClock::now();
    while (SteadyClock::now() - start < limit) {
      if (step(first) > 0)
        return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    }
    return std::nullopt;
  }
  uint64_t sent() const { return next_; }

 private:
  // One datagram out, then 20 ms of answers; how many answered one numbered
  // first or later.
  int step(uint64_t first) {
    game_.send(port_, "d" + std::to_string(next_++));
    int n = 0;
    const auto until = SteadyClock::now() + 20ms;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left <= 0ms) break;
      auto r = game_.receive(left);
      if (!r) break;
      if (r->first.size() > 1 && r->first[0] == 'd' && std::stoull(r->first.substr(1)) >= first) ++n;
    }
    return n;
  }

  Game game_;
  int port_;
  uint64_t next_ = 0;
};

bool reconnectsInclude(const tarn::tunnel::Report& r, std::string_view reason) {
  for (const auto& e : r.reconnects)
    if (e.reason == reason) return true;
  return false;
}

// The path's NAT mapping gets a new source port; answers to the old one
// are lost. A front that migrates follows on the same leg, and a game TCP
// connection in progress goes on; behind one that does not, the silent leg
// is given up and a new one made at once, and the relay on the old leg is
// closed.
TEST(TunnelPath, Rebinding) {
  EnvVar quiet(tarn::quic::kNoReceiveBufferWarning, "true");
  for (const FrontKind* kind : {&kDevFront, &kPeerFront}) {
    SCOPED_TRACE(kind->name);
    if (kind == &kPeerFront && !PeerFront::built()) {
      std::printf("skipping the quic-go front: %s\n", PeerFront::kMissing);
      continue;
    }
    LogTap log;
    Stand s(*kind, 29);
    ASSERT_TRUE(s.up());
    Traffic game(s.port());
    ASSERT_TRUE(game.answeredWithin(patience));
    GameTCP tcp(s.port());
    ASSERT_TRUE(tcp.connected);
    ASSERT_TRUE(tcp.sendAll(std::string("before")));
    ASSERT_EQ(tcp.readN(6), "before");

    s.path->rebind();
    auto back = game.answeredWithin(patience);
    ASSERT_TRUE(back) << "no answer after the rebinding";
    std::printf("%s: answered again %lld ms after the rebinding\n", kind->name.c_str(),
                static_cast<long long>(back->count()));
    EXPECT_LT(*back, kRecoveryBound);
    if (kind->migrates) {
      EXPECT_EQ(s.legs(), 1u);
      ASSERT_TRUE(tcp.sendAll(std::string("after")));
      EXPECT_EQ(tcp.readN(5), "after");
    } else {
      EXPECT_EQ(s.legs(), 2u);
      EXPECT_TRUE(log.has("tunnel: " + std::string(tarn::tunnel::kHintPathSilent)));
      EXPECT_TRUE(reconnectsInclude(s.run->t->Diag(), tarn::tunnel::kHintPathSilent));
      EXPECT_TRUE(tcp.closedWithin(kRecoveryBound));
    }
  }
}

// Everything dropped both ways while the game keeps sending: once the path
// is back, answers come again promptly instead of after the transport's
// backed-off retransmissions or the idle timeout, behind a front that
// follows a client to a new port and behind one that does not.
struct OutageCase {
  const FrontKind* front;
  std::chrono::seconds length;
};

void PrintTo(const OutageCase& c, std::ostream* os) {
  *os << c.front->name << ", " << c.length.count() << " s";
}

class TunnelOutage : public testing::TestWithParam<OutageCase> {};

TEST_P(TunnelOutage, TrafficFlowsAgainPromptly) {
  const OutageCase& oc = GetParam();
  if (oc.front == &kPeerFront && !PeerFront::built()) GTEST_SKIP() << PeerFront::kMissing;
  EnvVar quiet(tarn::quic::kNoReceiveBufferWarning, "true");
  LogTap log;
  Stand s(*oc.front, 7);
  ASSERT_TRUE(s.up());
  Traffic game(s.port());
  ASSERT_TRUE(game.answeredWithin(patience));

  s.path->blackout(true);
  game.pump(oc.length);
  s.path->blackout(false);
  auto back = game.answeredWithin(patience);
  ASSERT_TRUE(back) << "no answer after the outage";
  std::printf("%s, %lld s outage: answered again %lld ms after the path returned\n", oc.front->name.c_str(),
              static_cast<long long>(oc.length.count()), static_cast<long long>(back->count()));
  EXPECT_LT(*back, kRecoveryBound);
  EXPECT_TRUE(log.has("tunnel: " + std::string(tarn::tunnel::kHintPathSilent)));
}

INSTANTIATE_TEST_SUITE_P(Path, TunnelOutage,
                         testing::Values(OutageCase{&kDevFront, 3s}, OutageCase{&kDevFront, 20s},
                                         OutageCase{&kPeerFront, 20s}),
                         [](const testing::TestParamInfo<OutageCase>& i) {
                           return std::string(i.param.front == &kDevFront ? "DevFront" : "QuicGoFront") +
                                  std::to_string(i.param.length.count()) + "s";
                         });

// 40 ms of round trip with jitter and 5 % loss each way, and silences
// shorter than the detection time: the leg stays, nothing is moved, and
// most datagrams come back (the path itself loses about one in ten round
// trips).
TEST(TunnelPath, LossAndShortSilencesReplaceNothing) {
  EnvVar quiet(tarn::quic::kNoReceiveBufferWarning, "true");
  LogTap log;
  Stand s(kDevFront, 11);
  ASSERT_TRUE(s.up());
  Traffic game(s.port());
  ASSERT_TRUE(game.answeredWithin(patience));

  PathSettings lossy;
  lossy.up = lossy.down = PathDirection{20ms, 5ms, 0.05};
  s.path->set(lossy);
  const uint64_t before = game.sent();
  int answered = game.pump(3s);
  for (int i = 0; i < 2; ++i) {
    s.path->blackout(true);
    answered += game.pump(300ms);
    s.path->blackout(false);
    answered += game.pump(2s);
  }
  const uint64_t sent = game.sent() - before;
  std::printf("%d of %llu answered\n", answered, static_cast<unsigned long long>(sent));
  EXPECT_GT(answered, int(sent / 2));
  EXPECT_EQ(s.legs(), 1u);
  EXPECT_TRUE(s.run->t->Diag().reconnects.empty());
  EXPECT_FALSE(log.has("network path silent"));
}

// A game's TCP connection over a path that loses, delays and reorders: a
// few MiB each way arrive intact.
TEST(TunnelPath, TCPOverLoss) {
  EnvVar quiet(tarn::quic::kNoReceiveBufferWarning, "true");
  Stand s(kDevFront, 3);
  ASSERT_TRUE(s.up());
  PathSettings lossy;
  lossy.up = lossy.down = PathDirection{5ms, 3ms, 0.03, 0.01, 0.02};
  s.path->set(lossy);

  GameTCP tcp(s.port());
  ASSERT_TRUE(tcp.connected);
  const std::string sent = randomBytes(2u << 20, 29);
  std::jthread writer([&] {
    EXPECT_TRUE(tcp.sendAll(sent));
    tcp.shutdownWrite();
  });
  auto [ended, got] = tcp.readToEnd();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(s.legs(), 1u);
}

}  // namespace
