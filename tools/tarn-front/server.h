// The QUIC endpoint: one UDP socket, connections found by the connection id
// a packet is addressed to, new connections made from acceptable Initial
// packets. Everything runs on one io_context thread.
#pragma once
#include "base/common.h"

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "cert.h"
#include "options.h"
#include "quic/packet_batch.h"
#include "quic/udp_batch.h"
#include "record.h"

namespace tarn::front {

class Conn;

class Server {
 public:
  Server(boost::asio::io_context& io, const Options& opts, const Identity& id, Recorder& rec);
  ~Server();

  Status open(const boost::asio::ip::udp::endpoint& at);
  boost::asio::ip::udp::endpoint local() const { return sock.local_endpoint(); }
  // Closes every connection with an application close and stops receiving.
  void shutdown();

  // For connections.
  boost::asio::io_context& io;
  const Options& opts;
  const Identity& id;
  Recorder& rec;
  void send(const boost::asio::ip::udp::endpoint& to, const uint8_t* data, size_t len);
  // Where connections write their packets, and handing them to the socket.
  quic::PacketBatch batch;
  void sendBatch();
  // The connection writes once the packets read together are all handled:
  // its answers to them leave together.
  void flushAfterReading(std::shared_ptr<Conn> c);
  void associate(const ngtcp2_cid& cid, Conn* c);
  void dissociate(const ngtcp2_cid& cid);
  // Drops the connection after the current handler has returned.
  void remove(Conn* c);
  const ngtcp2_sockaddr* localAddr() const {
    return reinterpret_cast<const ngtcp2_sockaddr*>(localEp.data());
  }
  ngtcp2_socklen localAddrLen() const { return ngtcp2_socklen(localEp.size()); }
  uint64_t nextConnID() { return ++lastConnID; }
  // The stateless reset token of one of our connection ids; false on failure.
  bool resetToken(const ngtcp2_cid& cid, uint8_t* token) const;

 private:
  void receive();
  void onReadable();
  void onPacket(const uint8_t* data, size_t len);
  void accept(const uint8_t* data, size_t len);
  void sendStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t pktlen);
  void sendNow(const boost::asio::ip::udp::endpoint& to, const uint8_t* data, size_t len);
  void releaseHeld();
  bool chance(int percent) { return percent > 0 && int(rng() % 100) < percent; }

  boost::asio::ip::udp::socket sock;
  boost::asio::ip::udp::endpoint localEp;
  boost::asio::ip::udp::endpoint from;
  quic::ReceiveBatch received;
  std::vector<std::shared_ptr<Conn>> toFlush;
  std::unordered_map<std::string, Conn*> byCID;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  std::minstd_rand rng{std::random_device{}()};
  // A packet held back to be sent after the next one (reordering).
  std::vector<uint8_t> held;
  boost::asio::ip::udp::endpoint heldTo;
  boost::asio::steady_timer heldTimer;
  uint64_t lastConnID = 0;
  bool stopping = false;
};

// The length of the connection ids this front hands out; short-header
// packets carry no length, so it must be fixed.
inline constexpr size_t scidLen = 18;

// More connections than this are refused (their Initial packets dropped).
inline constexpr size_t maxConns = 1024;

}  // namespace tarn::front
