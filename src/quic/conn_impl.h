// The state behind Conn and Stream. Private to the transport.
#pragma once
#include "base/common.h"

#include "quic/conn.h"
#include "quic/core.h"
#include "quic/udp_batch.h"
#include "quic/wake.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <map>

namespace tarn::quic {

struct StreamState {
  int64_t id = -1;
  // receiving
  Bytes recv;
  size_t recvPos = 0;
  bool finReceived = false;
  bool resetByPeer = false;
  uint64_t resetCode = 0;
  // sending
  SendSide send;             // finished by closeWrite(); shut once cancelled or stopped
  bool writeFailed = false;  // the peer stopped our direction
  uint64_t writeFailCode = 0;
  bool canceled = false;  // cancel() called
  bool closed = false;    // ngtcp2 forgot the stream
  Waiters readers, writers;

  size_t unread() const { return recv.size() - recvPos; }
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  ConnImpl(boost::asio::any_io_executor ex, Settings s);
  ~ConnImpl();

  // set-up
  Status start(const boost::asio::ip::udp::endpoint& remote, const std::string& origin,
               const std::string& serverName, const tlsutil::ClientConfig& tls);

  // the event flow: packets in, timer, packets out
  void armRead();
  void onReadable();
  // Reads what the socket holds now, without waiting for the loop to get
  // to it.
  void readNow();
  void onTimer();
  void flush();
  void flushSoon();
  void armTimer();
  void reportRTT();
  // Moves to a fresh local socket (Conn::migrate).
  Status migrate();
  // A packet came from the peer / packets may have gone out: keeps the
  // path's activity up to date.
  void heardNow();
  void noteWaiting();

  // ends
  void onLibError(int rv);
  void closeWith(const ngtcp2_ccerr& cc, Error why);
  void end(Error why);
  Error peerCloseError();

  size_t maxDatagramPayload() const;

  boost::asio::any_io_executor ex;
  Settings settings;
  boost::asio::ip::udp::socket sock;
  boost::asio::steady_timer timer;
  boost::asio::ip::udp::endpoint remote, local;
  std::string origin;
  std::unique_ptr<tlsutil::ClientSession> tls;
  Core core;  // after tls: the connection goes before its TLS session

  bool handshakeDone = false;
  bool ended = false;
  Error endErr;
  std::string alpn;
  bool statelessReset = false;
  bool flushPosted = false;
  int sendGroups = 0;         // live Conn::SendGroups: flush waits for the last
  bool flushWaiting = false;  // a flush was asked for while grouped
  int inLib = 0;              // >0 while inside an ngtcp2 call: callbacks must not re-enter
  uint64_t lastRTT = 0;
  bool rcvbufGranted = false;
  int rcvbufSize = 0;
  // Plain counters: only the loop touches them.
  uint64_t packetsSent = 0;
  uint64_t packetsLostWithDatagrams = 0;
  uint64_t lastLostPacket = 0;  // Core::datagramPacketId of the last one
  uint64_t queueFull = 0;
  // The path's activity (Conn::pathActivity).
  Clock::time_point lastHeard{};
  bool heardAny = false;  // anything at all from the peer
  std::optional<Clock::time_point> waitingSince;
  Clock::time_point firstSent{};  // when the dial's first packet left
  uint64_t sockGeneration = 0;    // bumped when migrate swaps the socket
  bool readArmed = false;         // a wait for the socket is pending

  std::deque<Bytes> inDatagrams;
  Conn::DatagramHandler datagramHandler;  // set: received datagrams skip inDatagrams
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  ReceiveBatch received;
  PacketBatch toSend;

  Waiters handshakeWaiters, streamWaiters, datagramWaiters, endWaiters;
};

// Asks the system for a receive buffer of want bytes; answers what it got.
int askReceiveBuffer(boost::asio::ip::udp::socket& sock, int want);

}  // namespace tarn::quic
