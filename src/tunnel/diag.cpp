#include "tunnel/diag.h"

#include "proto/json_write.h"
#include "quic/version.h"

namespace tarn::tunnel {

namespace {

int64_t i64(uint64_t v) { return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v); }

void writeSample(proto::JsonWriter& w, const Sample& s) {
  w.BeginObject();
  w.Key("t").Int(s.t);
  w.Key("rtt_us").Int(s.rttUs);
  w.Key("rtt_latest_us").Int(s.rttLatestUs);
  w.Key("rtt_var_us").Int(s.rttVarUs);
  w.Key("packets_sent").Int(i64(s.packetsSent));
  w.Key("packets_lost").Int(i64(s.packetsLost));
  w.Key("datagrams_sent").Int(i64(s.datagramsSent));
  w.Key("datagrams_received").Int(i64(s.datagramsReceived));
  w.Key("dropped").BeginObject();
  w.Key("queue_full").Int(i64(s.droppedQueueFull));
  w.Key("too_large").Int(i64(s.droppedTooLarge));
  w.Key("reassembly_expired").Int(i64(s.droppedReassemblyExpired));
  w.EndObject();
  w.Key("bulk_frames").Int(i64(s.bulkFrames));
  w.Key("bytes_up").Int(i64(s.bytesUp));
  w.Key("bytes_down").Int(i64(s.bytesDown));
  w.Key("up").Bool(s.up);
  w.EndObject();
}

}  // namespace

void AppendSampleJSON(std::string& out, const Sample& s) {
  proto::JsonWriter w;
  writeSample(w, s);
  out += w.str();
}

std::string DiagJSON(const Report& r, std::string_view version, std::string_view platform, int64_t nowMs,
                     const std::vector<std::string>& log) {
  proto::JsonWriter w;
  w.BeginObject();
  w.Key("version").String(version);
  w.Key("platform").String(platform);
  w.Key("quic").String(quic::libraryVersion());
  w.Key("now").Int(nowMs);
  w.Key("leg");
  if (r.legUp) {
    w.BeginObject();
    w.Key("front").String(r.leg.front);
    w.Key("protocol").Int(r.leg.protocol);
    w.Key("up_ms").Int(r.leg.upMs);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("legs_made").Int(i64(r.legsMade));
  w.Key("reconnects").BeginArray();
  for (const auto& e : r.reconnects) {
    w.BeginObject().Key("at").Int(e.at).Key("reason").String(e.reason).EndObject();
  }
  w.EndArray();
  w.Key("current");
  if (r.haveCurrent) {
    writeSample(w, r.current);
  } else {
    w.Null();
  }
  w.Key("flows").BeginArray();
  for (const auto& f : r.flows) {
    if (f.sent == 0 && f.received == 0) continue;  // most flows carry nothing
    w.BeginObject().Key("port").Int(f.port).Key("sent").Int(i64(f.sent)).Key("received").Int(i64(f.received));
    w.EndObject();
  }
  w.EndArray();
  w.Key("history").BeginArray();
  for (const auto& s : r.history) writeSample(w, s);
  w.EndArray();
  w.Key("log").BeginArray();
  for (const auto& l : log) w.String(l);
  w.EndArray();
  w.EndObject();
  return w.take();
}

}  // namespace tarn::tunnel
