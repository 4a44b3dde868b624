#include "server.h"

#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "conn.h"
#include "netaddr.h"
#include "quic/udp_batch.h"

namespace tarn::front {
namespace {

std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

Server::Server(boost::asio::io_context& io, const Options& opts, const Identity& id, Recorder& rec)
    : io(io), opts(opts), id(id), rec(rec), sock(io), heldTimer(io) {}

Server::~Server() = default;

Status Server::open(const boost::asio::ip::udp::endpoint& at) {
  boost::system::error_code ec;
  sock.open(at.protocol(), ec);
  if (!ec) sock.bind(at, ec);
  // A full socket buffer drops the packet, as the network would; the loop never stalls.
  if (!ec) sock.non_blocking(true, ec);
  if (!ec) {
    // Many legs at once send bursts; the system may grant less, which only
    // means more loss.
    boost::system::error_code ignored;
    sock.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ignored);
    sock.set_option(boost::asio::socket_base::send_buffer_size(4 << 20), ignored);
  }
  if (ec) return fail("tarn-front: listen on " + endpointText(at) + ": " + ec.message());
  localEp = sock.local_endpoint();
  receive();
  return {};
}

void Server::shutdown() {
  stopping = true;
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [p, c] : conns) all.push_back(c);
  for (auto& c : all) c->closeApp(0, "front shutting down");
  heldTimer.cancel();
  releaseHeld();
  boost::system::error_code ec;
  sock.close(ec);
}

void Server::receive() {
  sock.async_wait(boost::asio::ip::udp::socket::wait_read, [this](boost::system::error_code ec) {
    if (ec == boost::asio::error::operation_aborted || !sock.is_open()) return;
    onReadable();
  });
}

// Packets are taken in batches; every connection they were for then writes
// once.
void Server::onReadable() {
  constexpr int kReadRounds = 4;
  const bool drained =
      quic::readBatches(sock, received, kReadRounds, [this](const quic::ReceiveBatch::Packet& p) {
        from = p.from;
        onPacket(p.bytes.data(), p.bytes.size());
        return sock.is_open();
      });
  for (auto& c : toFlush) c->flush();
  toFlush.clear();
  if (!sock.is_open()) return;
  if (drained) {
    receive();
    return;
  }
  // More is queued, and no readiness event may announce it again.
  boost::asio::post(io, [this] {
    if (sock.is_open()) onReadable();
  });
}

void Server::flushAfterReading(std::shared_ptr<Conn> c) {
  for (const auto& have : toFlush)
    if (have == c) return;
  toFlush.push_back(std::move(c));
}

// The test knobs of the path act here: a share of the packets is lost, and
// a share waits until the next one has gone.
void Server::send(const boost::asio::ip::udp::endpoint& to, const uint8_t* data, size_t len) {
  if (!sock.is_open()) return;
  if (chance(opts.dropPercent)) return;
  if (!held.empty()) {
    sendNow(to, data, len);
    heldTimer.cancel();
    releaseHeld();
    return;
  }
  if (chance(opts.reorderPercent)) {
    held.assign(data, data + len);
    heldTo = to;
    heldTimer.expires_after(std::chrono::milliseconds(5));
    heldTimer.async_wait([this](boost::system::error_code ec) {
      if (!ec) releaseHeld();
    });
    return;
  }
  sendNow(to, data, len);
}

void Server::sendBatch() {
  if (opts.dropPercent == 0 && opts.reorderPercent == 0) {
    if (sock.is_open()) quic::sendBatch(sock, batch);
    batch.clear();
    return;
  }
  // The path's test knobs act on each packet.
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto bytes = batch.bytes(batch[i]);
    send(quic::destination(batch[i]), bytes.data(), bytes.size());
  }
  batch.clear();
}

void Server::releaseHeld() {
  if (held.empty()) return;
  sendNow(heldTo, held.data(), held.size());
  held.clear();
}

void Server::sendNow(const boost::asio::ip::udp::endpoint& to, const uint8_t* data, size_t len) {
  if (!sock.is_open()) return;
  boost::system::error_code ec;
  sock.send_to(boost::asio::buffer(data, len), to, 0, ec);
}

bool Server::resetToken(const ngtcp2_cid& cid, uint8_t* token) const {
  return ngtcp2_crypto_generate_stateless_reset_token(token, id.resetSecret.data(), id.resetSecret.size(),
                                                      &cid) == 0;
}

void Server::onPacket(const uint8_t* data, size_t len) {
  if (len == 0 || chance(opts.dropPercent)) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, scidLen);
  // Version negotiation is not offered: launchers speak QUIC v1.
  if (rv != 0) return;
  if (auto it = byCID.find(cidKey(vc.dcid, vc.dcidlen)); it != byCID.end()) {
    // Keep the connection alive while it handles the packet, even if it
    // asks to be removed.
    if (auto c = conns.find(it->second); c != conns.end()) {
      auto keep = c->second;
      keep->onPacket(from, data, len);
    }
    return;
  }
  // A short header names a connection this process does not know: one of a
  // former process with the same key, or long gone.
  if ((data[0] & 0x80) == 0) {
    sendStatelessReset(vc.dcid, vc.dcidlen, len);
    return;
  }
  accept(data, len);
}

void Server::sendStatelessReset(const uint8_t* dcid, size_t dcidlen, size_t pktlen) {
  // Always shorter than the packet that caused it, so two endpoints can
  // never keep resetting each other.
  constexpr size_t minLen = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (pktlen <= minLen || dcidlen == 0 || dcidlen > NGTCP2_MAX_CIDLEN) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (!resetToken(cid, token)) return;
  std::array<uint8_t, 64> rand;
  size_t randlen = std::min(rand.size(), pktlen - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), randlen);
  std::array<uint8_t, 128> out;
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token, rand.data(), randlen);
  if (n <= 0) return;
  rec.write("reset", {{"length", n}});
  send(from, out.data(), size_t(n));
}

void Server::accept(const uint8_t* data, size_t len) {
  if (stopping || conns.size() >= maxConns) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<Conn>(*this, from);
  if (auto st = c->init(hd); !st) return;
  conns.emplace(c.get(), c);
  associate(hd.dcid, c.get());
  c->onPacket(from, data, len);
  if (!c->authentic()) {
    c->discard();
  } else if (opts.handshakeClose) {
    c->closeTransport(NGTCP2_CONNECTION_REFUSED, "handshake refused");
  }
}

void Server::associate(const ngtcp2_cid& cid, Conn* c) { byCID[cidKey(cid.data, cid.datalen)] = c; }

void Server::dissociate(const ngtcp2_cid& cid) { byCID.erase(cidKey(cid.data, cid.datalen)); }

void Server::remove(Conn* c) {
  boost::asio::post(io, [this, c] { conns.erase(c); });
}

}  // namespace tarn::front
