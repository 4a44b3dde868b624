#include "quic/resolve.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tarn::quic {

namespace asio = boost::asio;
using asio::ip::udp;

Result<std::vector<asio::ip::address>> systemLookup(const std::string& host) {
  asio::io_context io;
  udp::resolver r(io);
  boost::system::error_code ec;
  auto found = r.resolve(host, "", ec);
  if (ec) return fail(ec.message());
  std::vector<asio::ip::address> out;
  for (const auto& e : found) out.push_back(e.endpoint().address());
  return out;
}

namespace {

using Answer = Result<std::vector<asio::ip::address>>;

// Lookups whose threads have not returned yet. A resolver that never
// answers would otherwise leave a thread behind for every try.
constexpr int kMaxPendingLookups = 8;
std::atomic<int> pendingLookups{0};

// What the lookup thread and the waiting coroutine share. The thread posts
// its answer to the loop only while somebody still waits for it, so a
// lookup that returns after the wait (and perhaps the loop) has gone
// touches nothing but this.
struct pendingLookup {
  std::mutex mu;
  bool abandoned = false;        // mu
  std::optional<Answer> answer;  // the loop only
  Waiters waiters;               // the loop only
};

}  // namespace

asio::awaitable<Result<udp::endpoint>> resolve(asio::any_io_executor ex, std::string host, uint16_t port,
                                               Deadline deadline, std::stop_token stop, Lookup lookup) {
  auto failed = [&](std::string_view why, ErrKind kind = ErrKind::generic) {
    return fail(fmt::format("quic: resolve {}: {}", host, why), kind);
  };
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return udp::endpoint(ip, port);
  if (stop.stop_requested()) co_return failed("canceled", ErrKind::canceled);
  if (!lookup) lookup = systemLookup;

  auto p = std::make_shared<pendingLookup>();
  struct giveUp {
    std::shared_ptr<pendingLookup> p;
    ~giveUp() {
      std::lock_guard lk(p->mu);
      p->abandoned = true;
    }
  } onExit{p};
  if (pendingLookups.fetch_add(1) >= kMaxPendingLookups) {
    pendingLookups.fetch_sub(1);
    co_return failed("too many lookups still pending");
  }
  try {
    std::thread([p, ex, host, lookup = std::move(lookup)] {
      Answer a = lookup(host);
      pendingLookups.fetch_sub(1);
      std::lock_guard lk(p->mu);
      if (p->abandoned) return;
      asio::post(ex, [p, a = std::move(a)]() mutable {
        p->answer = std::move(a);
        p->waiters.notify();
      });
    }).detach();
  } catch (const std::system_error& e) {
    pendingLookups.fetch_sub(1);
    co_return failed(std::string("cannot start the lookup: ") + e.what());
  }

  while (!p->answer) {
    auto wake = co_await p->waiters.wait(deadline, stop);
    if (p->answer) break;
    if (wake == Waiters::Wake::deadline) co_return failed("deadline exceeded", ErrKind::deadline);
    if (wake == Waiters::Wake::stopped) co_return failed("canceled", ErrKind::canceled);
  }
  if (!*p->answer) co_return failed(p->answer->error().text);
  // IPv4 first, as the relay's fronts are reached over it by preference.
  std::optional<asio::ip::address> pick;
  for (const auto& a : **p->answer) {
    if (a.is_v4()) {
      pick = a;
      break;
    }
    if (!pick) pick = a;
  }
  if (!pick) co_return failed("no address");
  co_return udp::endpoint(*pick, port);
}

}  // namespace tarn::quic
