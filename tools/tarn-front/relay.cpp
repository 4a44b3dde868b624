// The relay behaviour of one connection: answer the auth, echo every game
// datagram, bulk frame and TCP relay stream, and misbehave when told to.
#include "base/common.h"

#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>

#include "conn.h"
#include "frame/control.h"
#include "netaddr.h"
#include "server.h"

namespace tarn::front {
namespace {

using namespace std::chrono;

constexpr auto countEvery = seconds(5);

// Reads one complete frame out of bytes already received.
struct SpanReader : frame::ByteReader {
  std::span<const uint8_t> b;
  Result<size_t> read(std::span<uint8_t> out) override {
    if (b.empty()) return tarn::fail("EOF", ErrKind::eof);
    size_t n = std::min(out.size(), b.size());
    std::memcpy(out.data(), b.data(), n);
    b = b.subspan(n);
    return n;
  }
};

// Appends to a stream's send buffer; the flush hands it to ngtcp2.
struct TxWriter : frame::ByteWriter {
  quic::SendBuffer& tx;
  explicit TxWriter(quic::SendBuffer& tx) : tx(tx) {}
  Status write(std::span<const uint8_t> b) override {
    tx.append(b);
    return {};
  }
};

const char* typeName(uint8_t t) {
  switch (t) {
    case frame::TypeData: return "data";
    case frame::TypeAuth: return "auth";
    case frame::TypeKeepAlive: return "keepalive";
    case frame::TypeFragment: return "fragment";
    case frame::TypeCount: return "count";
    case frame::TypeTCP: return "tcp";
    default: return "unknown";
  }
}

}  // namespace

void Conn::onHandshake() {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) == 0) {
    alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  srv.rec.write("connection", {{"conn", connID}, {"alpn", alpn}, {"from", endpointText(remote)}});
  if (srv.opts.closeAfterMs > 0) {
    closeTimer.expires_after(milliseconds(srv.opts.closeAfterMs));
    closeTimer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (auto c = w.lock(); c && !ec) c->closeApp(0, "front closing");
    });
  }
}

void Conn::process() {
  reapStreams();
  if (handshakeDone && !announced && !closing) {
    announced = true;
    onHandshake();
  }
  while (!inDatagrams.empty() && !closing) {
    frame::Bytes d = std::move(inDatagrams.front());
    inDatagrams.pop_front();
    handleDatagram(d);
  }
  // Handlers never add streams, and closed ones stay until reapStreams.
  for (auto& [sid, s] : streams) {
    if (closing) return;
    if (!s.closed) handleStream(s);
    if (s.resetWhenDelivered && !s.closed && !s.tx.pending() && s.tx.held() == 0) {
      s.resetWhenDelivered = false;
      s.finished = true;
      ngtcp2_conn_shutdown_stream(core.conn, 0, s.id, 7);
    }
  }
  reapStreams();
}

void Conn::handleDatagram(const frame::Bytes& d) {
  auto f = frame::Decode(d);
  if (!f) {
    srv.rec.write("datagram", {{"conn", connID}, {"length", d.size()}, {"error", f.error().text}});
    return;
  }
  nlohmann::json j{{"conn", connID}, {"type", typeName(f->Type)}, {"length", d.size()}};
  if (f->Type == frame::TypeData || f->Type == frame::TypeFragment) {
    j["flow"] = f->Flow;
    j["src_port"] = f->SrcPort;
    j["payload_length"] = f->Payload.size();
  }
  if (f->Type == frame::TypeFragment) {
    j["msg_id"] = f->MsgID;
    j["index"] = f->FragIdx;
    j["count"] = f->FragCnt;
  }
  if (f->Type == frame::TypeData) {
    srv.rec.write("datagram", std::move(j));
    echoDatagram(f->Flow, f->SrcPort, f->Payload);
    // Datagrams go out before stream data, so a flood started with the
    // auth answer would hold that answer back: it waits for the first echo.
    if (srv.opts.fragmentFlood > 0 && floodSent == 0) flood();
    return;
  }
  if (f->Type == frame::TypeFragment) {
    auto msg = reasm.Add(*f, steady_clock::now());
    if (msg) j["message_length"] = msg->size();
    srv.rec.write("datagram", std::move(j));
    if (msg) echoDatagram(f->Flow, f->SrcPort, *msg);
    return;
  }
  srv.rec.write("datagram", std::move(j));
}

void Conn::echoDatagram(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  auto send = [this](frame::Bytes b) -> frame::SendResult {
    size_t max = core.maxDatagramPayload();
    if (max == 0) return {0, Error{"tarn-front: the launcher takes no datagrams"}};
    if (b.size() > max) return {int64_t(max), std::nullopt};
    // A full queue loses the datagram, as a full router queue would.
    core.datagrams.push(b, steady_clock::now());
    return {};
  };
  (void)frame::SendPayload(flow, srcPort, ++msgID, payload, budget, send);
  const auto stray = uint16_t(srv.opts.echoAlsoToPort);
  if (stray != 0 && stray != srcPort) {
    (void)frame::SendPayload(flow, stray, ++msgID, payload, budget, send);
  }
}

// Fragments that pin memory in the launcher: as large as it takes, of
// messages that never complete. Queued as the wire takes them.
void Conn::flood() {
  constexpr int perMessage = 20;
  const size_t max = core.maxDatagramPayload();
  if (closing || draining || dropped || max <= frame::fragHdr) return;
  const int total = srv.opts.fragmentFlood;
  while (floodSent < total && core.datagrams.size() < maxQueuedDatagrams) {
    const auto msg = uint16_t(floodSent / perMessage + 1);
    frame::Bytes b(max, 0x66);
    b[0] = 0x23;
    b[1] = 0;
    b[2] = uint8_t(msg >> 8);
    b[3] = uint8_t(msg);
    b[4] = uint8_t(floodSent % perMessage);
    b[5] = 255;
    b[6] = 0;
    b[7] = 1;
    core.datagrams.push(b, steady_clock::now());
    ++floodSent;
  }
  if (floodSent >= total) {
    srv.rec.write("fragment_flood", {{"conn", connID}, {"fragments", floodSent}});
    return;
  }
  floodTimer.expires_after(milliseconds(1));
  floodTimer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto c = w.lock();
    if (!c || ec) return;
    c->flood();
    c->flush();
  });
}

void Conn::handleStream(Stream& s) {
  if (s.reset && !s.finished) {
    // The launcher gave up on the stream: give up on ours too.
    s.finished = true;
    consumed(s, s.rx.size());
    s.rx.clear();
    ngtcp2_conn_shutdown_stream(core.conn, 0, s.id, 0);
    return;
  }
  size_t used = 0;
  while (!s.finished && s.kind != StreamKind::tcp && s.rx.size() - used >= 3) {
    // A header of another version is refused at once, whatever length it claims.
    size_t l = size_t(s.rx[used + 1]) << 8 | s.rx[used + 2];
    size_t need = (s.rx[used] >> 4) == frame::Version ? 3 + l : 3;
    if (s.rx.size() - used < need) break;
    SpanReader r;
    r.b = std::span<const uint8_t>(s.rx).subspan(used, need);
    auto f = frame::ReadControl(r);
    used += need;
    consumed(s, need);
    if (!f) {
      // Out of step for good: nothing more on this stream makes sense.
      srv.rec.write("control", {{"conn", connID}, {"stream", s.id}, {"error", f.error().text}});
      s.finished = true;
      ngtcp2_conn_shutdown_stream(core.conn, 0, s.id, 0);
      break;
    }
    handleControlFrame(s, f->Type, f->Payload);
    if (closing) return;
  }
  if (s.finished) {
    consumed(s, s.rx.size() - used);
    s.rx.clear();
  } else if (s.kind == StreamKind::tcp) {
    std::span<const uint8_t> raw = std::span<const uint8_t>(s.rx).subspan(used);
    if (srv.opts.tcpMode == TCPMode::echo) s.tx.append(raw);
    consumed(s, raw.size());
    s.rx.clear();
  } else if (used > 0) {
    s.rx.erase(s.rx.begin(), s.rx.begin() + ptrdiff_t(used));
  }

  if (s.owed > 0 && s.tx.held() < maxUnacked) {
    ngtcp2_conn_extend_max_stream_offset(core.conn, s.id, s.owed);
    ngtcp2_conn_extend_max_offset(core.conn, s.owed);
    s.owed = 0;
  }

  if (s.peerFin && !s.finished) {
    // A frame cut short by the end of the stream is never completed.
    consumed(s, s.rx.size());
    s.rx.clear();
    s.finished = true;
    if (s.kind == StreamKind::tcp) {
      srv.rec.write("tcp_end", {{"conn", connID}, {"stream", s.id}, {"flow", s.flow}});
    }
    // A silent relay never answers, not even with the end of its side.
    if (!(s.kind == StreamKind::tcp && srv.opts.tcpMode == TCPMode::silent)) s.tx.finish();
  }
}

void Conn::consumed(Stream& s, uint64_t n) {
  if (n == 0) return;
  // Echoed bytes wait in tx until acknowledged; while too many wait, the
  // launcher gets no more credit, which bounds what one stream may hold.
  if (s.tx.held() < maxUnacked) {
    ngtcp2_conn_extend_max_stream_offset(core.conn, s.id, n);
    ngtcp2_conn_extend_max_offset(core.conn, n);
  } else {
    s.owed += n;
  }
}

void Conn::handleControlFrame(Stream& s, uint8_t typ, std::span<const uint8_t> payload) {
  if (s.kind == StreamKind::unknown) {
    if (typ == frame::TypeTCP) {
      s.kind = StreamKind::tcp;
      s.flow = payload.empty() ? 0 : payload[0];
      nlohmann::json j{{"conn", connID}, {"stream", s.id}, {"flow", s.flow}};
      if (payload.size() != 1) j["payload_length"] = payload.size();
      srv.rec.write("tcp", std::move(j));
      if (srv.opts.tcpMode == TCPMode::close) {
        s.finished = true;
        s.tx.finish();
        ngtcp2_conn_shutdown_stream_read(core.conn, 0, s.id, 0);
      } else if (srv.opts.tcpMode == TCPMode::reset) {
        s.finished = true;
        ngtcp2_conn_shutdown_stream(core.conn, 0, s.id, 7);
      }
      return;
    }
    s.kind = StreamKind::control;
    if (controlStream < 0) controlStream = s.id;
  }

  switch (typ) {
    case frame::TypeAuth: {
      srv.rec.write("auth", {{"conn", connID},
                             {"stream", s.id},
                             {"alpn", alpn},
                             {"credential", std::string(payload.begin(), payload.end())}});
      if (srv.opts.refuseAuth) {
        closeApp(1, "auth refused");
      } else if (srv.opts.noAuthAnswer) {
        // The launcher waits; its keep-alives hold the connection open.
      } else if (srv.opts.authDelayMs > 0) {
        authTimer.expires_after(milliseconds(srv.opts.authDelayMs));
        authTimer.async_wait([w = weak_from_this(), sid = s.id](boost::system::error_code ec) {
          auto c = w.lock();
          if (!c || ec || c->closing || c->draining || c->dropped) return;
          c->answerAuth(sid);
          c->flush();
        });
      } else {
        answerAuth(s.id);
      }
      return;
    }
    case frame::TypeData: {
      if (payload.size() < 3) {
        srv.rec.write("bulk", {{"conn", connID},
                               {"stream", s.id},
                               {"payload_length", payload.size()},
                               {"error", "short bulk frame"}});
        return;
      }
      uint8_t flow = payload[0];
      uint16_t port = uint16_t(payload[1] << 8 | payload[2]);
      auto game = payload.subspan(3);
      srv.rec.write(
          "bulk",
          {{"conn", connID}, {"stream", s.id}, {"flow", flow}, {"src_port", port}, {"length", game.size()}});
      TxWriter w(s.tx);
      (void)frame::WriteBulk(w, flow, port, game);
      return;
    }
    default:
      srv.rec.write(
          "control",
          {{"conn", connID}, {"stream", s.id}, {"type", typeName(typ)}, {"payload_length", payload.size()}});
      return;
  }
}

void Conn::answerAuth(int64_t sid) {
  auto it = streams.find(sid);
  if (it == streams.end()) return;
  writeControl(it->second, frame::TypeKeepAlive, {});
  if (srv.opts.players) pushCount();
  misbehaveAfterAuth(it->second);
}

void Conn::misbehaveAfterAuth(Stream& s) {
  const AfterAuth& a = srv.opts.afterAuth;
  if (a.badCount) {
    const uint8_t x[] = {'x'};
    writeControl(s, frame::TypeCount, x);
  }
  if (a.shortBulk) {
    const uint8_t two[] = {1, 2};
    writeControl(s, frame::TypeData, two);
  }
  if (a.garbageDatagram) {
    const uint8_t garbage[] = {0x30, 0x01, 0x02, 0x03, 0x04};
    core.datagrams.push(garbage, steady_clock::now());  // lost when the queue is full
  }
  if (a.emptyPacket) srv.send(remote, nullptr, 0);
  if (a.badVersion) {
    const uint8_t header[] = {0x35, 0x00, 0x00};
    s.tx.append(header);
  }
  // Only once the launcher has everything sent before, so the reset is what
  // ends its reading and not lost bytes.
  if (a.reset) s.resetWhenDelivered = true;
}

void Conn::pushCount() {
  if (closing || draining || dropped) return;
  if (auto it = streams.find(controlStream); it != streams.end()) {
    std::string n = std::to_string(srv.opts.playerCount);
    writeControl(it->second, frame::TypeCount,
                 std::span(reinterpret_cast<const uint8_t*>(n.data()), n.size()));
  }
  countTimer.expires_after(countEvery);
  countTimer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto c = w.lock();
    if (!c || ec) return;
    c->pushCount();
    c->flush();
  });
}

void Conn::writeControl(Stream& s, uint8_t typ, std::span<const uint8_t> payload) {
  TxWriter w(s.tx);
  (void)frame::WriteControl(w, typ, payload);
}

}  // namespace tarn::front
