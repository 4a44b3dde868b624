#include "quic/core.h"

#include "quic/datagram_limit.h"
#include "quic/wake.h"

namespace tarn::quic {

Core::~Core() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
}

int Core::read(const ngtcp2_path& path, std::span<const uint8_t> packet, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  return ngtcp2_conn_read_pkt(conn, &path, &pi, packet.data(), packet.size(), ts);
}

int Core::expire(ngtcp2_tstamp ts) {
  armedAt = UINT64_MAX;
  return ngtcp2_conn_handle_expiry(conn, ts);
}

bool Core::waitingToSend() const {
  if (!datagrams.empty()) return true;
  for (const auto& [id, s] : senders)
    if (s->wantsToSend()) return true;
  return false;
}

ngtcp2_tstamp Core::wakeAt(ngtcp2_tstamp now) {
  const ngtcp2_tstamp at = nextWake(ngtcp2_conn_get_expiry(conn), now, waitingToSend(), armedAt);
  if (at != UINT64_MAX) armedAt = at;
  return at;
}

size_t Core::maxDatagramPayload() const { return largestDatagramPayload(conn); }

// Packets are written straight into the batch, each as large as the
// connection may send (its path probes included).
std::span<uint8_t> Core::room(PacketBatch& out) {
  return out.room(ngtcp2_conn_get_max_tx_udp_payload_size(conn));
}

void Core::sent(PacketBatch& out, ngtcp2_ssize n, int& budget) {
  out.add(static_cast<size_t>(n), ps_.path.remote);
  --budget;
  ++datagramPacketId;
}

Core::Written Core::write(PacketBatch& out, ngtcp2_tstamp ts, int budget) {
  Written w;
  ngtcp2_path_storage_zero(&ps_);
  if (datagramTTL.count() > 0)
    datagrams.dropQueuedBefore(DatagramQueue::Clock::now() -
                               std::chrono::duration_cast<DatagramQueue::Clock::duration>(datagramTTL));
  if (writeDatagrams(out, ts, budget, w) && writeStreams(out, ts, budget, w)) {
    ngtcp2_pkt_info pi{};
    while (budget > 0) {
      auto r = room(out);
      if (r.empty()) {
        w.more = true;
        break;
      }
      auto n = ngtcp2_conn_write_pkt(conn, &ps_.path, &pi, r.data(), r.size(), ts);
      if (n < 0) {
        w.error = static_cast<int>(n);
        return w;
      }
      if (n == 0) break;
      sent(out, n, budget);
    }
    if (budget == 0) w.more = true;
  }
  if (w.error == 0) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return w;
}

bool Core::writeDatagrams(PacketBatch& out, ngtcp2_tstamp ts, int& budget, Written& w) {
  ngtcp2_pkt_info pi{};
  // open: a packet holds datagrams and is not yet written; while another
  // datagram waits, ngtcp2 is asked to keep the packet open for it.
  bool open = false;
  while (!datagrams.empty() && budget > 0) {
    const auto d = datagrams.front();
    if (d.size() > maxDatagramPayload()) {
      datagrams.pop();
      ++datagramsTooLarge;
      continue;
    }
    auto r = room(out);  // the open packet's room while one is open
    if (r.empty()) {
      w.more = true;
      return false;
    }
    ngtcp2_vec v{const_cast<uint8_t*>(d.data()), d.size()};
    int accepted = 0;
    const uint32_t flags =
        datagrams.size() > 1 ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
    // An empty datagram is passed as no vector at all: ngtcp2 refuses
    // empty vectors.
    auto n = ngtcp2_conn_writev_datagram(conn, &ps_.path, &pi, r.data(), r.size(), &accepted, flags,
                                         datagramPacketId, &v, d.empty() ? 0 : 1, ts);
    if (n == NGTCP2_ERR_WRITE_MORE) {  // in the packet, which has room for more
      datagrams.pop();
      open = true;
      continue;
    }
    if (n < 0) {
      // Larger than the peer takes, or datagrams not negotiated: lost, as
      // on any UDP path.
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        datagrams.pop();
        continue;
      }
      w.error = static_cast<int>(n);
      return false;
    }
    open = false;
    if (accepted) datagrams.pop();
    if (n == 0) return true;  // congestion window closed: wait for ACKs
    // A packet without our datagram (an ACK, a probe) goes out too; then
    // the datagram is tried again.
    sent(out, n, budget);
  }
  if (open) {
    // The datagrams meant to follow were dropped: the packet goes as it is.
    auto r = room(out);
    auto n = ngtcp2_conn_write_pkt(conn, &ps_.path, &pi, r.data(), r.size(), ts);
    if (n < 0) {
      w.error = static_cast<int>(n);
      return false;
    }
    if (n > 0) sent(out, n, budget);
  }
  return true;
}

// Streams with bytes to send take turns, one packet each, starting after the
// one that sent last: a relay moving a large file must not hold back every
// other stream until it is done. Streams are looked up by id at every step:
// ngtcp2 may close one (and its driver drop it) inside any call.
bool Core::writeStreams(PacketBatch& out, ngtcp2_tstamp ts, int& budget, Written& w) {
  ready_.clear();
  const auto after = senders.upper_bound(lastSender);
  for (auto it = after; it != senders.end(); ++it)
    if (it->second->wantsToSend()) ready_.push_back(it->first);
  for (auto it = senders.begin(); it != after; ++it)
    if (it->second->wantsToSend()) ready_.push_back(it->first);

  ngtcp2_pkt_info pi{};
  while (budget > 0 && !ready_.empty()) {
    for (size_t i = 0; i < ready_.size() && budget > 0;) {
      const int64_t id = ready_[i];
      auto it = senders.find(id);
      if (it == senders.end() || !it->second->wantsToSend()) {
        ready_.erase(ready_.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      auto r = room(out);
      if (r.empty()) {
        w.more = true;
        return false;
      }
      ngtcp2_vec vecs[16];
      const SendBuffer::Offer offer = it->second->offer(vecs, 16);
      ngtcp2_ssize taken = -1;
      auto n = ngtcp2_conn_writev_stream(conn, &ps_.path, &pi, r.data(), r.size(), &taken, offer.flags(), id,
                                         vecs, offer.count, ts);
      it = senders.find(id);
      SendSide* s = it == senders.end() ? nullptr : it->second;
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (s) {
            s->shut = true;
            if (onSendProgress) onSendProgress(*s);
          }
        } else if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {  // flow control: its turn is over
          w.error = static_cast<int>(n);
          return false;
        }
        ready_.erase(ready_.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      if (s && taken >= 0) {
        s->took(static_cast<uint64_t>(taken), offer);
        if (onSendProgress) onSendProgress(*s);
      }
      if (n == 0) return true;  // congestion or pacing: the timer brings us back
      sent(out, n, budget);
      if (taken >= 0) lastSender = id;
      ++i;
    }
  }
  return true;
}

}  // namespace tarn::quic
