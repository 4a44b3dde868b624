// One QUIC connection of the front (a launcher's leg): the ngtcp2 server
// connection with its GnuTLS session, its streams and datagrams, and the
// relay behaviour on top (relay.cpp). ngtcp2 callbacks only collect what
// arrived; the behaviour runs after each packet, outside ngtcp2.
#pragma once
#include "base/common.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "frame/frame.h"
#include "frame/reassemble.h"
#include "quic/core.h"

namespace tarn::front {

class Server;

// Unacknowledged bytes a stream may hold before its reading is paused.
inline constexpr uint64_t maxUnacked = 256 * 1024;
// Received datagrams waiting for handling, and answers waiting for the wire.
inline constexpr size_t maxQueuedDatagrams = 1024;
// The largest UDP payload a packet may have: what IPv4 carries (ngtcp2
// keeps to the path's probed size unless told otherwise).
inline constexpr size_t maxPacket = 65507;

// What a stream turned out to be, from its first control frame.
enum class StreamKind { unknown, control, tcp };

struct Stream {
  int64_t id = 0;
  StreamKind kind = StreamKind::unknown;
  frame::Bytes rx;                  // received bytes not yet handled
  quic::SendSide tx;                // bytes for the launcher, kept until acknowledged
  uint64_t owed = 0;                // flow-control credit held back while tx is full
  bool peerFin = false;             // the launcher ended its side
  bool reset = false;               // the launcher reset its side or stopped ours
  bool finished = false;            // read side done: nothing more is handled
  bool closed = false;              // ngtcp2 closed it; removed at the next safe point
  uint8_t flow = 0;                 // TCP relay streams: the flow id
  bool resetWhenDelivered = false;  // reset once everything sent is acknowledged
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& srv, const boost::asio::ip::udp::endpoint& remote);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sets up the connection for the client's first Initial packet.
  Status init(const ngtcp2_pkt_hd& hd);
  void onPacket(const boost::asio::ip::udp::endpoint& from, const uint8_t* data, size_t len);
  // An application close (code, reason) that the launcher is told about.
  void closeApp(uint64_t code, const std::string& reason);
  // A transport close (code, reason), for example in the middle of a handshake.
  void closeTransport(uint64_t code, const std::string& reason);
  uint64_t id() const { return connID; }
  // Whether any packet decrypted: a connection made from an Initial packet
  // that did not is garbage and is dropped at once.
  bool authentic() const { return gotCrypto; }
  void discard() { drop(); }
  // Writes what may go now.
  void flush();

 private:
  friend struct Callbacks;

  // QUIC mechanics (conn.cpp).
  ngtcp2_path path();
  void armTimer();
  void onTimer();
  void fail(int liberr);
  void enterClosing(const ngtcp2_ccerr& ccerr, const std::string& by);
  void drop();
  Stream& stream(int64_t sid);
  // Removes closed streams. ngtcp2 may close a stream from inside any call
  // (shutting a stream down, writing), so removal waits for a point where
  // no stream is being walked or held.
  void reapStreams();

  // Relay behaviour (relay.cpp).
  void onHandshake();
  void process();
  void handleDatagram(const frame::Bytes& d);
  void handleStream(Stream& s);
  void handleControlFrame(Stream& s, uint8_t typ, std::span<const uint8_t> payload);
  void answerAuth(int64_t sid);
  void misbehaveAfterAuth(Stream& s);
  void pushCount();
  void flood();
  void echoDatagram(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);
  void writeControl(Stream& s, uint8_t typ, std::span<const uint8_t> payload);
  void consumed(Stream& s, uint64_t n);

  Server& srv;
  uint64_t connID;
  boost::asio::ip::udp::endpoint remote;
  ngtcp2_sockaddr_union remoteAddr{};
  quic::Core core{maxQueuedDatagrams};
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_cid origDCID{};
  std::vector<ngtcp2_cid> cids;

  boost::asio::steady_timer expiry;
  boost::asio::steady_timer authTimer;
  boost::asio::steady_timer closeTimer;
  boost::asio::steady_timer countTimer;
  boost::asio::steady_timer floodTimer;
  int floodSent = 0;

  std::map<int64_t, Stream> streams;
  bool anyClosed = false;
  std::deque<frame::Bytes> inDatagrams;
  frame::Reassembler reasm = frame::NewReassembler();
  std::atomic<int64_t> budget{frame::MaxPayload};
  uint16_t msgID = 0;

  std::string alpn;
  int64_t controlStream = -1;  // where counts are pushed
  bool handshakeDone = false;
  bool announced = false;  // the connection event was recorded
  bool gotCrypto = false;
  bool closing = false;   // we sent CONNECTION_CLOSE
  bool draining = false;  // the launcher did
  bool dropped = false;
  frame::Bytes closePacket;
};

}  // namespace tarn::front
