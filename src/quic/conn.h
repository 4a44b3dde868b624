// Our QUIC client transport over ngtcp2 + GnuTLS, on a Boost.Asio loop.
//
// Everything here runs on the loop (io_context) the connection was dialled
// on: ngtcp2 is single-threaded. Other threads post to that loop. The API
// is coroutine based (boost::asio::awaitable); errors are values:
//   ErrKind::deadline     a time limit ran out (dial, openStream); a dial
//                         that never heard from the peer also ends so
//   ErrKind::canceled     a stop token fired, or the stream was cancelled
//   ErrKind::transport    QUIC transport error, raised by either side; code =
//                         numeric code, a TLS alert is 0x100 + alert (a pin
//                         mismatch: 0x12a, its text names errTLSPin)
//   ErrKind::application  application close (by either side: after close()
//                         every wait ends with it) or stream reset; code =
//                         its code
//   ErrKind::too_large    sendDatagram refused; code = largest payload now
//   ErrKind::eof          a stream's peer finished sending
//   generic               idle timeout, stateless reset, no common version
//
//   auto conn = co_await quic::dial(ex, "front:443", tlsutil::Client(pin),
//                                   settings, Clock::now() + 8s, stop);
//   auto st = co_await conn->openStream(Clock::now() + 10s);
//   co_await st->write(bytes); auto n = co_await st->read(buf);
//   conn->sendDatagram(bytes); auto d = co_await conn->receiveDatagram(stop);
//   conn->close(0, "bye");
//
// Conn and Stream are handles: copies share one connection. When the last
// handle goes, a connection still open is closed with code 0.
#pragma once
#include "base/common.h"

#include "base/error.h"
#include "quic/token_store.h"
#include "quic/waiters.h"
#include "tlsutil/client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace tarn::quic {

using Bytes = std::vector<uint8_t>;

struct Settings {
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(15);    // PING when quiet; 0: none
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);  // max_idle_timeout offered
  uint64_t maxDatagramFrameSize = 65535;                            // DATAGRAM frames we take (RFC 9221)
  uint64_t maxData = 16u << 20;                                     // connection receive window
  uint64_t maxStreamData = 4u << 20;                                // receive window per stream we open
  size_t datagramQueue = 256;                                       // datagrams waiting for congestion window
  size_t receiveQueue = 1024;                                       // received datagrams not yet taken
  int receiveBuffer = 7 << 20;                                      // UDP receive buffer asked of the system
  std::shared_ptr<TokenStore> tokens;  // NEW_TOKEN store shared by dials; may be null
  // Called on the loop with the smoothed RTT whenever it changes.
  std::function<void(std::chrono::nanoseconds)> onRTT;
  // A dial that has heard nothing at all from the peer this long after it
  // sent its first packet ends with ErrKind::deadline, well before its own
  // deadline (its retransmissions back off: 1 s, 2 s, 4 s...). 0: only the
  // deadline.
  std::chrono::nanoseconds answerWithin{0};
};

// Four origins with four tokens each: the store a tunnel keeps for its life.
std::shared_ptr<TokenStore> newTokenStore();

// The connection's own figures, for diagnostics: the RTT estimates as the
// loss recovery keeps them, and counts since the dial.
struct ConnStats {
  std::chrono::nanoseconds smoothedRTT{0}, latestRTT{0}, rttVar{0};  // 0 before the first sample
  uint64_t packetsSent = 0;                                          // UDP packets handed to the socket
  // Packets declared lost by loss recovery: those that carried a datagram,
  // plus those that carried stream data of a stream still open.
  uint64_t packetsLost = 0;
  uint64_t queueFull = 0;  // datagrams dropped because a queue (send or receive) was full
  uint64_t tooLarge = 0;   // queued datagrams dropped because the path shrank under them
};

// What a connection has heard on its path lately, for a watcher of dead
// paths: whether packets that ask for an answer (everything but bare
// acknowledgements) are going unanswered, and since when.
struct PathActivity {
  Clock::time_point lastHeard{};  // the last packet from the peer
  // Since when packets that ask for an answer have been waiting for one
  // without a word from the peer; none while nothing waits.
  std::optional<Clock::time_point> waitingSince;
  std::chrono::nanoseconds pto{0};  // the probe timeout without back-off
};

class Conn;
class Stream;
struct ConnImpl;
struct StreamState;

// Dials address ("host:port"; host a name, an IPv4 literal or a bracketed
// IPv6 literal) from a fresh UDP socket and completes the handshake.
// Ends with ErrKind::deadline at the deadline, ErrKind::canceled when stop
// fires.
boost::asio::awaitable<Result<Conn>> dial(boost::asio::any_io_executor ex, std::string address,
                                          tlsutil::ClientConfig tls, Settings settings, Deadline deadline,
                                          std::stop_token stop = {});

class Conn {
 public:
  Conn() = default;
  explicit Conn(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

  // The negotiated application protocol.
  const std::string& alpn() const;

  // Opens a bidirectional stream, waiting for the peer's stream credit.
  boost::asio::awaitable<Result<Stream>> openStream(Deadline deadline);

  // Hands one datagram over (or queues it while congestion control holds
  // it back; a full queue drops it, as the network could). Refuses one
  // larger than maxDatagramPayload() with ErrKind::too_large; fails once
  // the connection has ended.
  Status sendDatagram(std::span<const uint8_t> payload);

  // While a SendGroup is alive, what is handed to the connection waits;
  // when the last group ends it leaves together: datagrams handed over
  // together then share packets, and the packets a system call. For work
  // done in one go (a batch read off a socket), never across a wait.
  class SendGroup {
   public:
    explicit SendGroup(std::shared_ptr<ConnImpl> impl);
    ~SendGroup();
    SendGroup(SendGroup&&) = default;
    SendGroup& operator=(SendGroup&&) = delete;

   private:
    std::shared_ptr<ConnImpl> impl_;
  };
  SendGroup groupSends() const { return SendGroup(impl_); }

  // The largest datagram payload accepted now (grows as the path's MTU is
  // discovered).
  size_t maxDatagramPayload() const;

  // The next datagram; an error once the connection has ended (after the
  // ones already received) or stop fires.
  boost::asio::awaitable<Result<Bytes>> receiveDatagram(std::stop_token stop = {});
  // Hands every received datagram to fn as it is read off the socket
  // (those already queued first), instead of queueing it for
  // receiveDatagram: no wake-up of a waiting reader in between. fn runs on
  // the loop inside the transport and must not call back into this
  // connection; the span is valid only during the call.
  using DatagramHandler = std::function<void(std::span<const uint8_t>)>;
  void onDatagram(DatagramHandler fn);

  // Tells the peer and ends the connection; every wait on it ends with an
  // error. Harmless when already ended.
  void close(uint64_t appCode, std::string_view reason);

  bool ended() const;
  // Why the connection ended (valid once ended()).
  Error endError() const;
  // Completes when the connection ends, with endError(), or when stop fires
  // (with ErrKind::canceled).
  boost::asio::awaitable<Error> waitEnded(std::stop_token stop = {});

  // What the connection heard on its path lately. Reads what the socket
  // holds first: after a stall of the loop (or the whole process), packets
  // that arrived meanwhile count as heard before the silence is judged.
  PathActivity pathActivity();
  // Moves the connection to a fresh local UDP socket (a new source port: a
  // new mapping in every NAT on the way) and closes the old one; the peer
  // validates the new path. Fails when the peer does not take migrating
  // clients (disable_active_migration), has issued no spare connection ID,
  // or the handshake is not confirmed yet; the connection is unchanged then.
  Status migrate();

  // Whether the system granted the UDP receive buffer asked for, and the
  // size it granted.
  bool receiveBufferGranted() const;
  int receiveBufferSize() const;
  // The latest smoothed RTT measured (0 before the first sample).
  std::chrono::nanoseconds smoothedRTT() const;
  // A copy of the figures above; cheap (no allocation), on the loop only.
  ConnStats stats() const;

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<ConnImpl> impl_;
};

class Stream {
 public:
  Stream() = default;
  Stream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}

  int64_t id() const;
  // Reads what has arrived (at least one byte, at most buf.size()).
  // ErrKind::eof once the peer finished and everything was read;
  // ErrKind::deadline when nothing arrived by the deadline.
  boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf, Deadline deadline = kNoDeadline);
  // Completes when ngtcp2 has taken every byte (it is kept until the peer
  // acknowledges it), so a writer runs at the pace of the peer's window.
  // Each call's bytes go out contiguously and in call order, also when
  // several coroutines write to one stream at once. ErrKind::deadline when
  // the peer's window has not taken them all by the deadline; what is left
  // then still goes out if the window opens later.
  boost::asio::awaitable<Status> write(std::span<const uint8_t> data, Deadline deadline = kNoDeadline);
  // Ends our direction (FIN) after the data written so far.
  Status closeWrite();
  // Resets our direction and asks the peer to stop sending.
  void cancel(uint64_t code);
  // Bytes this stream holds in memory (received unread + unacknowledged).
  size_t buffered() const;

  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<ConnImpl> conn_;
  std::shared_ptr<StreamState> st_;
};

// Asks a throwaway UDP socket for the receive buffer size and answers
// whether the system grants it (the start-up warning uses this).
bool receiveBufferAvailable(int bytes = 7 << 20);

}  // namespace tarn::quic
