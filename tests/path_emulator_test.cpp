// The emulated path between a client and its target, with plain UDP sockets
// on both ends: what it delays, drops, duplicates, blacks out and rebinds.
#include "support/path_emulator.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be busy; nothing here measures speed.
constexpr auto kPatience = 20s;

bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = kPatience) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// One UDP socket on 127.0.0.1, either end of the path.
class Socket {
 public:
  Socket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    auto a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  sockaddr_in address() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return a;
  }
  void sendTo(const sockaddr_in& to, const std::string& d) const {
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void sendTo(uint16_t port, const std::string& d) const { sendTo(loopback(port), d); }
  struct Datagram {
    std::string data;
    sockaddr_in from;
  };
  std::optional<Datagram> receive(std::chrono::milliseconds limit = kPatience) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
    Datagram d{std::string(65536, '\0'), {}};
    socklen_t l = sizeof d.from;
    ssize_t n = recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &l);
    if (n < 0) return std::nullopt;
    d.data.resize(size_t(n));
    return d;
  }
  // Everything already waiting, without waiting for more.
  std::vector<std::string> drain() const {
    std::vector<std::string> got;
    while (auto d = receive(0ms)) got.push_back(d->data);
    return got;
  }

 private:
  int fd_ = -1;
};

std::unique_ptr<PathEmulator> startPath(const Socket& target, uint64_t seed, const PathSettings& s = {}) {
  auto p = PathEmulator::start(target.address(), seed);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  if (!p) return nullptr;
  (*p)->set(s);
  return std::move(*p);
}

// Sends n numbered datagrams of size bytes through the path and waits until
// it has decided each one's fate; what reached the target, in order.
std::vector<std::string> pass(PathEmulator& path, const Socket& client, const Socket& target, int n,
                              size_t size = 32) {
  const auto before = path.counters();
  for (int i = 0; i < n; ++i) {
    std::string d = std::to_string(i);
    d.resize(std::max(size, d.size()), '.');
    client.sendTo(path.port(), d);
  }
  // Every datagram taken in and none still on its way.
  std::vector<std::string> got;
  EXPECT_TRUE(waitFor([&] {
    auto more = target.drain();
    got.insert(got.end(), more.begin(), more.end());
    auto c = path.counters();
    return c.upIn - before.upIn == uint64_t(n) && c.settled() && c.upOut - before.upOut == got.size();
  }));
  return got;
}

// Which numbered datagrams came through, and how many times each.
std::vector<int> tally(const std::vector<std::string>& got, int n) {
  std::vector<int> seen(size_t(n), 0);
  for (const auto& d : got) seen.at(size_t(std::stoi(d)))++;
  return seen;
}

struct FateCase {
  const char* name;
  PathSettings settings;
  size_t size;
  int arrivals;  // of 20 sent
};

TEST(PathEmulator, DecidesEachDatagramsFate) {
  const FateCase cases[] = {
      {"clear path", {}, 32, 20},
      {"all lost", {.up = {.loss = 1}}, 32, 0},
      {"all duplicated", {.up = {.duplicate = 1}}, 32, 40},
      {"loss on the way back only", {.down = {.loss = 1}}, 32, 20},
      {"held back, none lost", {.up = {.delay = 2ms, .jitter = 1ms, .reorder = 0.5}}, 32, 20},
      {"jitter beyond the delay", {.up = {.delay = 1ms, .jitter = 30ms}}, 32, 20},
      {"at the path MTU", {.maxPayload = 1252}, 1252, 20},
      {"above the path MTU", {.maxPayload = 1252}, 1253, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Socket client, target;
    auto path = startPath(target, 7, tc.settings);
    ASSERT_TRUE(path);
    auto got = pass(*path, client, target, 20, tc.size);
    EXPECT_EQ(int(got.size()), tc.arrivals);
    for (const auto& d : got) EXPECT_EQ(d.size(), tc.size);
  }
}

// The same seed drops and copies the same datagrams; another seed others.
TEST(PathEmulator, SeedDecidesLossAndDuplicates) {
  constexpr int n = 1000;
  const PathSettings lossy{.up = {.loss = 0.3, .duplicate = 0.1}};
  auto run = [&](uint64_t seed) {
    Socket client, target;
    auto path = startPath(target, seed, lossy);
    return path ? tally(pass(*path, client, target, n), n) : std::vector<int>{};
  };
  const auto first = run(42), again = run(42), other = run(43);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  int arrived = 0;
  for (int c : first) arrived += c;
  // 0.7 * 1.1 of them on average; the bounds are many deviations wide.
  EXPECT_GT(arrived, 650);
  EXPECT_LT(arrived, 900);
}

// An answer takes at least the two delays; a path set back to clear answers
// without them.
TEST(PathEmulator, DelaysEachDirection) {
  Socket client, target;
  auto path = startPath(target, 1, {.up = {.delay = 600ms}, .down = {.delay = 400ms}});
  ASSERT_TRUE(path);
  auto roundTrip = [&]() -> std::chrono::milliseconds {
    const auto sent = Clock::now();
    client.sendTo(path->port(), "ping");
    auto in = target.receive();
    EXPECT_TRUE(in);
    if (!in) return kPatience;
    target.sendTo(in->from, "pong");
    EXPECT_TRUE(client.receive());
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  };
  EXPECT_GE(roundTrip(), 1000ms);
  path->set({});
  EXPECT_LT(roundTrip(), 1000ms);
}

TEST(PathEmulator, BlackoutDropsBothWaysUntilLifted) {
  Socket client, target;
  auto path = startPath(target, 1);
  ASSERT_TRUE(path);
  client.sendTo(path->port(), "hello");
  auto in = target.receive();
  ASSERT_TRUE(in);
  const sockaddr_in mapped = in->from;

  path->blackout(true);
  client.sendTo(path->port(), "up");
  target.sendTo(mapped, "down");
  ASSERT_TRUE(waitFor([&] { return path->counters().dropped == 2; }));
  EXPECT_FALSE(target.receive(0ms));
  EXPECT_FALSE(client.receive(0ms));

  path->blackout(false);
  client.sendTo(path->port(), "up again");
  ASSERT_TRUE((in = target.receive()));
  EXPECT_EQ(in->data, "up again");
  target.sendTo(mapped, "down again");
  auto back = client.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "down again");
}

// Like a NAT whose mapping was reused: the target sees a new source port,
// and what it sends to the old one is lost.
TEST(PathEmulator, RebindMovesTheMappingAndLosesAnswersToTheOldOne) {
  Socket client, target;
  auto path = startPath(target, 1);
  ASSERT_TRUE(path);
  client.sendTo(path->port(), "before");
  auto in = target.receive();
  ASSERT_TRUE(in);
  const sockaddr_in old = in->from;

  path->rebind();
  EXPECT_EQ(path->counters().rebinds, 1u);
  target.sendTo(old, "to the old mapping");
  client.sendTo(path->port(), "after");
  ASSERT_TRUE((in = target.receive()));
  EXPECT_EQ(in->data, "after");
  EXPECT_NE(in->from.sin_port, old.sin_port);
  target.sendTo(in->from, "to the new mapping");
  auto back = client.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "to the new mapping");  // the answer to the old one never came
  EXPECT_EQ(path->counters().downIn, 1u);
}

}  // namespace
}  // namespace tarn::testing_support
