// One leg: one QUIC connection to one front with its control stream, from
// the knock to the connection's end. Everything that belongs to a leg lives
// here and dies with it: the connection and control stream, the fragment
// reassembler, the datagram budget and message id, the idle watchdog, the
// auth wait and the leg's own figures. The destructor is the one place that
// closes the connection.
//
// A leg lives on the tunnel's loop: made by the reconnect loop, opened,
// served until its connection ends, then dropped.
#pragma once
#include "base/common.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "frame/frame.h"
#include "frame/reassemble.h"
#include "quic/conn.h"
#include "tunnel/config.h"
#include "tunnel/control_reader.h"
#include "tunnel/figures.h"
#include "tunnel/path_watch.h"

namespace tarn::tunnel {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// What became of an answer handed to a game.
enum class Delivery { sent, dropped, refused };

// Hands an answer from the front to the game on that flow.
using DeliverFn = std::function<Delivery(uint8_t flow, uint16_t srcPort, std::span<const uint8_t>)>;

// What a leg's and the supervisor's waits end with when the tunnel stops.
inline Error tunnelStopped() { return Error{"tunnel stopped", ErrKind::canceled}; }

// What a leg uses of the tunnel that makes it; all of it outlives the leg.
struct LegDeps {
  boost::asio::any_io_executor ex;
  const Config* cfg = nullptr;
  std::shared_ptr<quic::TokenStore> tokens;
  Figures* figures = nullptr;
  DeliverFn deliver;
  std::stop_token stop;  // the tunnel stopping ends every wait of the leg
  // Told (with the reason shown) when the leg moved its connection to a new
  // local port because the path went silent.
  std::function<void(const std::string&)> onMoved;
};

class Leg {
 public:
  // front is host:port; budget is the datagram budget the previous leg
  // left (it only shrinks, across legs).
  Leg(LegDeps deps, std::string front, int64_t budget);
  ~Leg();
  Leg(const Leg&) = delete;
  Leg& operator=(const Leg&) = delete;

  // Knocks, dials with pin and authenticates with token (else the
  // pre-shared key) on a new control stream; any answer is the go-ahead.
  // With answerWithin (a leg that replaces one whose path went silent), a
  // dial that hears nothing from the front within answerWithin of its first
  // packet ends then (ErrKind::deadline), so that it can be made afresh.
  awaitable<Status> open(std::string pin, std::string token,
                         std::chrono::nanoseconds answerWithin = std::chrono::nanoseconds::zero());

  // Serves the leg: answers to the games, pushed counts, the idle watchdog,
  // until the connection ends or the tunnel stops. The error that ended it.
  awaitable<Error> serve();

  // One game datagram as datagram frames. False when it is too large for
  // the budget and must go as a bulk frame on the control stream instead.
  bool send(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);
  awaitable<void> sendBulk(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);
  // Holds what is handed to the connection so that it leaves together.
  quic::Conn::SendGroup groupSends() const { return conn_.groupSends(); }

  const quic::Conn& conn() const { return conn_; }
  const std::string& front() const { return front_; }
  int64_t budget() const { return budget_.load(std::memory_order_relaxed); }
  // The moment the leg was published, on the steady clock.
  std::chrono::steady_clock::time_point upSince() const { return upSince_; }
  // Whether the idle watchdog ended it.
  bool droppedIdle() const { return droppedIdle_; }
  // Whether it was given up because its path went silent.
  bool pathDead() const { return pathDead_; }
  const std::string& pin() const { return pin_; }

 private:
  struct serving;

  awaitable<void> knock(const std::string& token);
  awaitable<void> readControl(ControlReader reader);
  void onDatagram(std::span<const uint8_t> d);
  void deliver(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);
  frame::SendResult sendDatagram(frame::Bytes b);
  // Gives up unfinished messages past their age; counts them.
  void sweep();
  // Whether the watchdog finds the leg idle now.
  bool idle() const;
  // Acts on the dead-path verdict; when to look again.
  std::chrono::steady_clock::time_point watchPath(std::chrono::steady_clock::time_point now);

  LegDeps deps_;
  std::string front_;
  quic::Conn conn_;
  quic::Stream control_;
  std::optional<ControlReader> reader_;  // from the auth answer until serve
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  frame::Reassembler reasm_ = frame::NewReassembler();
  std::atomic<int64_t> budget_;
  uint16_t msgID_ = 0;
  frame::SendFn sendFn_;
  std::chrono::steady_clock::time_point upSince_{};
  std::shared_ptr<serving> serving_;  // while serve runs
  bool droppedIdle_ = false;
  bool refusalLogged_ = false;
  std::string pin_;
  PathWatch pathWatch_;
  bool pathDead_ = false;
};

}  // namespace tarn::tunnel
