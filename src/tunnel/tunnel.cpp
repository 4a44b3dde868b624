// The tunnel's parts on their event loop, and the operations other threads
// call.
#include "base/common.h"

#include "tunnel/tunnel.h"

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "proto/table.h"
#include "tunnel/figures.h"
#include "tunnel/flows.h"
#include "tunnel/sampler.h"
#include "tunnel/supervisor.h"
#include "tunnel/worker.h"

namespace tarn::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Declared in the order they are needed: the loop first, so that it
// outlives every socket, timer and coroutine; the worker last, so that it is
// joined first, while the loop still exists.
struct Tunnel::Core {
  explicit Core(Config c)
      : cfg(std::move(c)),
        supervisor(io, cfg, figures, sampler, worker,
                   [this](uint8_t flow, uint16_t srcPort, std::span<const uint8_t> p) {
                     return flows->deliver(flow, srcPort, p);
                   }) {}

  asio::io_context io{1};
  const Config cfg;
  Figures figures;
  Sampler sampler{figures};
  Supervisor supervisor;
  std::unique_ptr<Flows> flows;

  // Who drives the loop, for Close from other threads.
  std::mutex runMu;
  bool running = false;
  bool ran = false;

  Worker worker;
};

Tunnel::Tunnel(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Result<std::unique_ptr<Tunnel>> Tunnel::New(Config cfg) {
  if (!cfg.Fronts) cfg.Fronts = std::make_shared<staticSource>(cfg.Front);
  if (!cfg.TCPFlow) cfg.TCPFlow = [](uint8_t flow) { return proto::TCPFlow(flow); };
  auto core = std::make_unique<Core>(std::move(cfg));
  Core* c = core.get();
  auto flows = Flows::Bind(c->io, c->cfg, c->figures, c->supervisor,
                           [c](asio::ip::tcp::socket sock, uint8_t flow, TCPSlot slot) {
                             c->supervisor.relayTCP(std::move(sock), flow, std::move(slot));
                           });
  if (!flows) return fail(flows.error());
  c->flows = std::move(*flows);
  c->sampler.flowsBound();
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(core)));
}

Tunnel::~Tunnel() {
  std::lock_guard lk(core_->runMu);
  if (!core_->running) core_->flows->close();
}

void Tunnel::Run(std::stop_token stop) {
  Core& c = *core_;
  {
    std::lock_guard lk(c.runMu);
    if (c.ran) return;
    c.ran = c.running = true;
  }
  c.supervisor.onStatus = OnStatus;
  std::stop_callback onStop(stop, [&c] { asio::post(c.io, [&c] { c.supervisor.stop(); }); });
  asio::co_spawn(c.io, c.supervisor.run(), [&c](std::exception_ptr) { c.io.stop(); });
  c.io.run();
  std::lock_guard lk(c.runMu);
  c.running = false;
}

void Tunnel::Close() {
  Core& c = *core_;
  if (c.io.get_executor().running_in_this_thread()) {
    c.flows->close();
    return;
  }
  std::unique_lock lk(c.runMu);
  if (!c.running) {
    c.flows->close();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(c.io, [&c, done] {
    c.flows->close();
    done->set_value();
  });
  lk.unlock();
  // The loop may stop before it gets to the request (Run ending on the stop
  // signal at the same moment): then close here, as soon as Run has returned.
  while (fut.wait_for(20ms) != std::future_status::ready) {
    lk.lock();
    if (!c.running) {
      c.flows->close();
      return;
    }
    lk.unlock();
  }
}

bool Tunnel::Connected() const { return core_->supervisor.connected(); }

Status Tunnel::WaitConnected(std::stop_token stop, std::chrono::nanoseconds timeout) {
  return core_->supervisor.waitConnected(std::move(stop), timeout);
}

void Tunnel::Connect() { core_->supervisor.demand(); }

int Tunnel::PingMs() const {
  if (!Connected()) return 0;
  return int(core_->figures.rttMs.load());
}

int64_t Tunnel::Players() const { return core_->figures.players.load(); }

int Tunnel::BoundPort(size_t flow) const { return core_->flows->boundPort(flow); }

size_t Tunnel::NumSockets() const { return core_->flows->size(); }

uint64_t Tunnel::RefusedDeliveries() const { return core_->figures.refused.load(std::memory_order_relaxed); }

size_t Tunnel::HeldFragmentBytes() const {
  return core_->figures.reassemblyHeld.load(std::memory_order_relaxed);
}

Report Tunnel::Diag() const {
  return core_->sampler.report(core_->supervisor.connected(), core_->supervisor.connectedAt());
}

std::optional<Sample> Tunnel::LatestSample() const { return core_->sampler.latest(); }

}  // namespace tarn::tunnel
