// The I/O-free part of one QUIC connection, the same for the launcher's
// client, the development front and the tests' echo server: packets in,
// packets out (datagrams and stream bytes), and when to wake next. Each of
// them drives it from its own socket loop and keeps its own behaviour on
// top (waiters, relaying, echoing).
#pragma once
#include "quic/datagram_queue.h"
#include "quic/packet_batch.h"
#include "quic/send_buffer.h"

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace tarn::quic {

// Whether the connection has measured a round trip yet: ngtcp2 reports its
// initial guess as the smoothed RTT until then, and the minimum as
// UINT64_MAX.
inline bool hasRTTSample(const ngtcp2_conn_info& ci) { return ci.min_rtt != UINT64_MAX; }

// A stream's sending side as the packet writer sees it.
struct SendSide : SendBuffer {
  int64_t id = -1;
  bool shut = false;  // ngtcp2 takes nothing more: stopped by the peer, or reset by us
  bool wantsToSend() const { return !shut && pending(); }
};

struct Core {
  explicit Core(size_t datagramSlots) : datagrams(datagramSlots) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  ngtcp2_conn* conn = nullptr;  // owned: set by the driver's ngtcp2_conn_*_new
  DatagramQueue datagrams;      // waiting for the congestion window
  // Datagrams older than this are dropped instead of sent (zero: never).
  std::chrono::nanoseconds datagramTTL{0};
  // Sending sides of the open streams; the driver adds a stream when it
  // opens and removes it when ngtcp2 closes it.
  std::map<int64_t, SendSide*> senders;
  // Called when a write took bytes of a stream or found its side shut.
  std::function<void(SendSide&)> onSendProgress;

  // Counts for diagnostics.
  uint64_t datagramsTooLarge = 0;  // dropped because the path shrank under them
  // The id ngtcp2 hands back for a datagram acknowledged or lost: the same
  // for every datagram of one packet, so a lost packet can count once.
  uint64_t datagramPacketId = 1;

  // ngtcp2's answer for one packet in; 0 when it was taken.
  int read(const ngtcp2_path& path, std::span<const uint8_t> packet, ngtcp2_tstamp ts);
  // ngtcp2's timers; its answer.
  int expire(ngtcp2_tstamp ts);

  struct Written {
    int error = 0;      // a library error: the connection must close
    bool more = false;  // the batch or the budget ran out with more to write
  };
  // Writes into out what may go now, at most budget packets: queued
  // datagrams first (those queued together share packets, a lone one
  // leaves at once), then streams taking turns a packet each, then what
  // ngtcp2 has of its own (acknowledgements, probes).
  Written write(PacketBatch& out, ngtcp2_tstamp ts, int budget);

  bool waitingToSend() const;
  // When the driver's timer should next fire, or UINT64_MAX to leave the
  // one already armed (see nextWake in wake.h); records it as armed.
  ngtcp2_tstamp wakeAt(ngtcp2_tstamp now);
  // The armed wake-up fired (or was dropped).
  void disarm() { armedAt = UINT64_MAX; }
  ngtcp2_tstamp armed() const { return armedAt; }

  size_t maxDatagramPayload() const;

 private:
  bool writeDatagrams(PacketBatch& out, ngtcp2_tstamp ts, int& budget, Written& w);
  bool writeStreams(PacketBatch& out, ngtcp2_tstamp ts, int& budget, Written& w);
  std::span<uint8_t> room(PacketBatch& out);
  void sent(PacketBatch& out, ngtcp2_ssize n, int& budget);

  ngtcp2_path_storage ps_{};
  std::vector<int64_t> ready_;  // streams with a turn in this write; kept for its capacity
  ngtcp2_tstamp armedAt = UINT64_MAX;
  int64_t lastSender = -1;  // the stream that sent last: the next turn starts after it
};

// The drivers' write loop: writes what may go now into out and hands every
// filled batch to send (which empties it), until nothing more may go, the
// library fails or budget packets went.
template <class Send>
Core::Written writeAndSend(Core& core, PacketBatch& out, ngtcp2_tstamp ts, int budget, Send&& send) {
  Core::Written w;
  do {
    w = core.write(out, ts, budget);
    budget -= static_cast<int>(out.size());
    send(out);
  } while (w.error == 0 && w.more && budget > 0);
  return w;
}

}  // namespace tarn::quic
