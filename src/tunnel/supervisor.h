// The tunnel's legs over time: waits for demand, dials a leg to the front
// the source names, serves it until it ends, and after a failed leg shows
// why, moves on to the next front and pauses a second. It holds the current
// leg and, while one is being dialled, the candidate; it is the uplink game
// datagrams take, and it relays the games' TCP connections over the current
// leg. Everything but the marked operations runs on the tunnel's loop.
#pragma once
#include "base/common.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "quic/conn.h"
#include "tunnel/config.h"
#include "tunnel/figures.h"
#include "tunnel/flows.h"
#include "tunnel/leg.h"
#include "tunnel/sampler.h"
#include "tunnel/worker.h"

namespace tarn::tunnel {

class Supervisor final : public Uplink {
 public:
  Supervisor(boost::asio::io_context& io, const Config& cfg, Figures& figures, Sampler& sampler,
             Worker& worker, DeliverFn deliver);
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The reconnect loop, until stop.
  boost::asio::awaitable<void> run();
  // Ends every wait of the loop and the leg.
  void stop();

  // Any thread: asks for a leg without waiting; merges with a request
  // already pending.
  void demand();
  // Any thread: whether a leg is up, and waiting for one.
  bool connected() const { return connected_.load(); }
  Status waitConnected(std::stop_token stop, std::chrono::nanoseconds timeout);
  // Any thread: when the current leg was published, steady-clock ns.
  int64_t connectedAt() const { return connectedAt_.load(); }

  // Relays one game TCP connection over the current leg (tcp.cpp), holding
  // its slot until the relay ends.
  void relayTCP(boost::asio::ip::tcp::socket sock, uint8_t flow, TCPSlot slot);

  // Called with true when a leg is established and with false when a leg
  // attempt ends. Set before run.
  std::function<void(bool)> onStatus;

  // Uplink.
  void beginBatch() override;
  void endBatch() override;
  Taken send(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) override;
  boost::asio::awaitable<void> sendBulk(uint8_t flow, uint16_t srcPort,
                                        std::span<const uint8_t> payload) override;

 private:
  boost::asio::awaitable<Error> runLeg();
  boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> chooseFront();
  boost::asio::awaitable<bool> waitDemand();
  boost::asio::awaitable<bool> sleep(std::chrono::nanoseconds d);
  boost::asio::awaitable<void> sampleTicker();
  template <class T>
  boost::asio::awaitable<std::optional<T>> offload(std::function<T()> fn);
  void publish();
  void unpublish();
  void setHint(std::string h);
  std::string hint() const;
  std::string currentToken() const;
  boost::asio::awaitable<void> tcpConn(boost::asio::ip::tcp::socket sock, uint8_t flow, TCPSlot slot);
  boost::asio::awaitable<bool> waitLeg(quic::Deadline deadline);

  boost::asio::io_context& io_;
  const Config& cfg_;
  Figures& figures_;
  Sampler& sampler_;
  Worker& worker_;
  DeliverFn deliver_;
  std::shared_ptr<quic::TokenStore> tokens_ = quic::newTokenStore();

  // The current leg, and the one being dialled: while a leg is replaced,
  // at most one of each.
  std::unique_ptr<Leg> leg_;
  std::unique_ptr<Leg> candidate_;
  int64_t budget_;                // what the last leg left: it only shrinks, across legs
  bool lastDroppedIdle_ = false;  // the last leg ended for idleness
  bool lastPathDead_ = false;     // the last leg was given up: its path went silent
  // After a leg whose path went silent: the front it had, dialled again at
  // once and, while dials hear nothing, again and again until until.
  struct Replacement {
    std::string front, pin;
    std::chrono::nanoseconds answerWithin{0};
    std::chrono::steady_clock::time_point until;
  };
  std::optional<Replacement> replace_;
  std::optional<quic::Conn::SendGroup> batch_;

  std::atomic<bool> connected_{false};
  std::atomic<int64_t> connectedAt_{0};
  std::atomic<bool> demand_{false};
  mutable std::mutex hintMu_;
  std::string lastHint_;
  // waitConnected wakes on leg changes.
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;

  // Waking the loop when demand arrives, and ending every wait on stop.
  boost::asio::steady_timer demandTimer_;
  std::set<boost::asio::steady_timer*> sleepers_;
  // TCP connections waiting for a leg, woken when one is published.
  std::set<boost::asio::steady_timer*> legWaiters_;
  bool stopping_ = false;
  std::stop_source loopStop_;
};

}  // namespace tarn::tunnel
