#include "options.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

namespace tarn::front {

const char* const helpText =
    R"(usage: tarn-front [options]

A development relay front: the peer a launcher dials. It answers the auth
frame (with an empty keep-alive control frame), echoes every game datagram to
its flow and source port (fragmenting answers larger than its datagram budget),
every bulk frame and every relayed TCP stream, and can misbehave on request for
tests. On start it prints, one per line and flushed:
  pin <base64 SPKI pin of its certificate>
  listen <host:port of the QUIC endpoint>
  knock <host:port of the knock listener>   (unless --knock-port -1)
It stops cleanly on SIGINT or SIGTERM.

options:
  --listen HOST:PORT     QUIC endpoint on UDP (default 127.0.0.1:0; port 0 picks one)
  --knock-port N         UDP knock listener on the listen host (default 0 picks one;
                         -1: none). Every knock datagram is recorded.
  --alpn LIST            application protocols offered, comma-separated, in the
                         front's order of preference (default tarn-relay/6,tarn-relay/5)
  --max-datagram N       max_datagram_frame_size advertised to the launcher
                         (default 65535; small values force small datagrams)
  --auth-delay-ms N      wait N ms before answering the auth frame
  --no-auth-answer       never answer the auth frame
  --refuse-auth          close the connection (application code 1, "auth refused")
                         instead of answering the auth frame
  --close-after-ms N     close every connection N ms after its handshake
                         (application code 0, "front closing")
  --echo-also-to-port P  echo every game datagram a second time, naming local port
                         P instead of the game's port (a port no game sent from)
  --fragment-flood N     after the echo of the first game datagram, send N
                         fragment datagrams as large as the launcher takes (in
                         UDP packets of up to 65507 bytes), of messages never
                         completed (count 255, 20 fragments each, flow 0); then
                         record a fragment_flood event
  --players N            push a count frame with N after the auth answer and
                         every 5 seconds after that
  --after-auth LIST      misbehave on the control stream right after the auth
                         answer (and the first count), comma-separated, done in
                         this order whatever the order given: bad-count (a count
                         frame reading "x"), short-bulk (a data frame of 2 bytes),
                         garbage-datagram (a datagram of frame version 3),
                         empty-packet (a UDP datagram of no bytes),
                         bad-version (a control header of version 3), reset
                         (reset the control stream, code 7)
  --handshake-close      close every connection with a transport error
                         (CONNECTION_REFUSED) as soon as its handshake begins
  --drop-percent P       drop P percent (0-100) of the QUIC packets received,
                         and as many of those sent
  --reorder-percent P    hold P percent (0-100) of the packets sent back until
                         the next one has gone (at most 5 ms)
  --record FILE          append one JSON object per line for every event:
                         knock, connection, auth, datagram, bulk, tcp, close
  --tcp-mode MODE        TCP relay streams: echo (default; the launcher's
                         half-close is passed back after the echo), close (end
                         the stream at once), silent (read, never answer) or
                         reset (reset both directions at once, code 7)
  --cert FILE --key FILE certificate and private key (PEM) instead of a fresh
                         self-signed ECDSA P-256 certificate. The stateless reset
                         secret is derived from the key, so a front restarted
                         with the same key resets the connections of its former
                         self (packets for connections it does not know are
                         answered with a stateless reset)
  --pin-file FILE        also write the pin to FILE
  --help                 this text

record events (each object also has "event" and "at", Unix milliseconds):
  knock       from, length, valid, token, time (or error)
  fragment_flood  conn, fragments: every fragment of --fragment-flood was queued
  connection  conn, alpn, from
  auth        conn, stream, alpn, credential
  datagram    conn, type, length, flow, src_port, payload_length; fragments also
              msg_id, index, count and, when complete, message_length (or error)
  bulk        conn, stream, flow, src_port, length (or error)
  control     conn, stream, type, payload_length (or error): other control frames
  tcp         conn, stream, flow           tcp_end  the launcher ended its side
  close       conn, by (launcher or front), kind (application, transport, idle),
              code, reason
  reset       length: a stateless reset sent for a packet of an unknown connection
)";

namespace {

Result<int64_t> parseInt(const std::string& name, const std::string& v, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi) {
    return fail("tarn-front: bad value for --" + name + ": " + v);
  }
  return n;
}

std::vector<std::string> splitList(const std::string& v) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= v.size()) {
    size_t comma = v.find(',', from);
    if (comma == std::string::npos) comma = v.size();
    if (comma > from) out.push_back(v.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  using Setter = std::function<Status(const std::string&, const std::string&)>;
  auto integer = [](auto& field, int64_t lo, int64_t hi) {
    return Setter([&field, lo, hi](const std::string& name, const std::string& v) -> Status {
      auto n = parseInt(name, v, lo, hi);
      if (!n) return fail(n.error());
      field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
      return {};
    });
  };
  auto text = [](std::string& field) {
    return Setter([&field](const std::string&, const std::string& v) -> Status {
      field = v;
      return {};
    });
  };
  const std::map<std::string, Setter> valued = {
      {"listen", text(o.listen)},
      {"knock-port", integer(o.knockPort, -1, 65535)},
      {"alpn",
       [&o](const std::string&, const std::string& v) -> Status {
         o.alpn = splitList(v);
         if (o.alpn.empty()) return fail("tarn-front: --alpn needs at least one protocol");
         for (auto& a : o.alpn) {
           if (a.size() > 255) return fail("tarn-front: application protocol too long: " + a);
         }
         return {};
       }},
      {"max-datagram", integer(o.maxDatagram, 0, 65535)},
      {"auth-delay-ms", integer(o.authDelayMs, 0, 3600000)},
      {"close-after-ms", integer(o.closeAfterMs, 0, 86400000)},
      {"echo-also-to-port", integer(o.echoAlsoToPort, 0, 65535)},
      {"fragment-flood", integer(o.fragmentFlood, 0, 10000000)},
      {"players",
       [&o](const std::string& name, const std::string& v) -> Status {
         auto n = parseInt(name, v, INT64_MIN, INT64_MAX);
         if (!n) return fail(n.error());
         o.players = true;
         o.playerCount = *n;
         return {};
       }},
      {"drop-percent", integer(o.dropPercent, 0, 100)},
      {"reorder-percent", integer(o.reorderPercent, 0, 100)},
      {"after-auth",
       [&o](const std::string&, const std::string& v) -> Status {
         const std::map<std::string, bool AfterAuth::*> actions = {
             {"bad-count", &AfterAuth::badCount},
             {"short-bulk", &AfterAuth::shortBulk},
             {"garbage-datagram", &AfterAuth::garbageDatagram},
             {"empty-packet", &AfterAuth::emptyPacket},
             {"bad-version", &AfterAuth::badVersion},
             {"reset", &AfterAuth::reset},
         };
         for (const auto& a : splitList(v)) {
           auto it = actions.find(a);
           if (it == actions.end()) return fail("tarn-front: bad value for --after-auth: " + a);
           o.afterAuth.*(it->second) = true;
         }
         return {};
       }},
      {"record", text(o.record)},
      {"tcp-mode",
       [&o](const std::string&, const std::string& v) -> Status {
         if (v == "echo")
           o.tcpMode = TCPMode::echo;
         else if (v == "close")
           o.tcpMode = TCPMode::close;
         else if (v == "silent")
           o.tcpMode = TCPMode::silent;
         else if (v == "reset")
           o.tcpMode = TCPMode::reset;
         else
           return fail("tarn-front: bad value for --tcp-mode: " + v + " (echo, close, silent or reset)");
         return {};
       }},
      {"cert", text(o.certFile)},
      {"key", text(o.keyFile)},
      {"pin-file", text(o.pinFile)},
  };
  const std::map<std::string, bool*> flags = {
      {"no-auth-answer", &o.noAuthAnswer},
      {"refuse-auth", &o.refuseAuth},
      {"handshake-close", &o.handshakeClose},
      {"help", &o.help},
  };

  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0 || a.size() == 2) return fail("tarn-front: unexpected argument: " + a);
    std::string name = a.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (auto f = flags.find(name); f != flags.end()) {
      if (value) return fail("tarn-front: --" + name + " takes no value");
      *f->second = true;
      continue;
    }
    auto s = valued.find(name);
    if (s == valued.end()) return fail("tarn-front: unknown option: --" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("tarn-front: --" + name + " needs a value");
      value = args[++i];
    }
    if (auto st = s->second(name, *value); !st) return fail(st.error());
  }
  if (o.certFile.empty() != o.keyFile.empty()) {
    return fail("tarn-front: --cert and --key go together");
  }
  return o;
}

}  // namespace tarn::front
