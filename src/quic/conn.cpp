// The Conn and Stream handles: what the tunnel calls, on the loop.
#include "quic/conn_impl.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tarn::quic {

namespace asio = boost::asio;

namespace {

Error canceled(std::string_view what) {
  return Error{fmt::format("quic: {}: canceled", what), ErrKind::canceled};
}

}  // namespace

const std::string& Conn::alpn() const { return impl_->alpn; }

asio::awaitable<Result<Stream>> Conn::openStream(Deadline deadline) {
  auto impl = impl_;
  for (;;) {
    if (impl->ended) co_return fail(impl->endErr);
    if (impl->handshakeDone && ngtcp2_conn_get_streams_bidi_left(impl->core.conn) > 0) {
      auto st = std::make_shared<StreamState>();
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(impl->core.conn, &id, st.get());
      if (rv == 0) {
        st->id = id;
        st->send.id = id;
        impl->streams[id] = st;
        impl->core.senders[id] = &st->send;
        co_return Stream(impl, st);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return fail(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
    }
    auto wake = co_await impl->streamWaiters.wait(deadline);
    if (wake == Waiters::Wake::deadline && !impl->ended)
      co_return fail(Error{"quic: open stream: deadline exceeded", ErrKind::deadline});
  }
}

Status Conn::sendDatagram(std::span<const uint8_t> payload) {
  auto& c = *impl_;
  if (c.ended) return fail(c.endErr);
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(c.core.conn);
  if (rp == nullptr || rp->max_datagram_frame_size == 0) return fail("quic: the peer takes no datagrams");
  size_t max = c.maxDatagramPayload();
  if (payload.size() > max)
    return fail(fmt::format("quic: datagram too large: {} bytes, at most {} now", payload.size(), max),
                ErrKind::too_large, max);
  if (!c.core.datagrams.push(payload)) {  // a full queue: lost, as on any UDP path
    ++c.queueFull;
    return {};
  }
  c.flush();
  return {};
}

Conn::SendGroup::SendGroup(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {
  if (impl_) ++impl_->sendGroups;
}

Conn::SendGroup::~SendGroup() {
  if (!impl_ || --impl_->sendGroups > 0 || !impl_->flushWaiting) return;
  impl_->flushWaiting = false;
  impl_->flush();
}

size_t Conn::maxDatagramPayload() const { return impl_->ended ? 0 : impl_->maxDatagramPayload(); }

asio::awaitable<Result<Bytes>> Conn::receiveDatagram(std::stop_token stop) {
  auto impl = impl_;
  for (;;) {
    if (!impl->inDatagrams.empty()) {
      Bytes d = std::move(impl->inDatagrams.front());
      impl->inDatagrams.pop_front();
      co_return d;
    }
    if (impl->ended) co_return fail(impl->endErr);
    auto wake = co_await impl->datagramWaiters.wait(kNoDeadline, stop);
    if (wake == Waiters::Wake::stopped) co_return fail(canceled("receive datagram"));
  }
}

void Conn::close(uint64_t appCode, std::string_view reason) {
  auto& c = *impl_;
  if (c.ended) return;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, appCode, reinterpret_cast<const uint8_t*>(reason.data()),
                                     reason.size());
  c.closeWith(cc, Error{fmt::format("quic: application error {:#x} (local): {}", appCode, reason),
                        ErrKind::application, appCode});
}

bool Conn::ended() const { return impl_->ended; }
Error Conn::endError() const { return impl_->endErr; }

void Conn::onDatagram(DatagramHandler fn) {
  auto& c = *impl_;
  while (!c.inDatagrams.empty() && fn) {
    fn(c.inDatagrams.front());
    c.inDatagrams.pop_front();
  }
  c.datagramHandler = std::move(fn);
}

asio::awaitable<Error> Conn::waitEnded(std::stop_token stop) {
  auto impl = impl_;
  while (!impl->ended) {
    if (co_await impl->endWaiters.wait(kNoDeadline, stop) == Waiters::Wake::stopped)
      co_return canceled("wait for the end");
  }
  co_return impl->endErr;
}

PathActivity Conn::pathActivity() {
  ConnImpl& c = *impl_;
  c.readNow();
  PathActivity a;
  a.lastHeard = c.lastHeard;
  a.waitingSince = c.waitingSince;
  if (c.core.conn != nullptr && !c.ended) a.pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.core.conn));
  return a;
}

Status Conn::migrate() { return impl_->migrate(); }

bool Conn::receiveBufferGranted() const { return impl_->rcvbufGranted; }
int Conn::receiveBufferSize() const { return impl_->rcvbufSize; }

std::chrono::nanoseconds Conn::smoothedRTT() const { return std::chrono::nanoseconds(impl_->lastRTT); }

ConnStats Conn::stats() const {
  const ConnImpl& c = *impl_;
  ConnStats s;
  s.packetsSent = c.packetsSent;
  s.packetsLost = c.packetsLostWithDatagrams;
  s.queueFull = c.queueFull;
  s.tooLarge = c.core.datagramsTooLarge;
  if (c.core.conn == nullptr) return s;
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(c.core.conn, &ci);
  if (hasRTTSample(ci)) {
    s.smoothedRTT = std::chrono::nanoseconds(ci.smoothed_rtt);
    s.latestRTT = std::chrono::nanoseconds(ci.latest_rtt);
    s.rttVar = std::chrono::nanoseconds(ci.rttvar);
  }
  for (const auto& [id, st] : c.streams) s.packetsLost += ngtcp2_conn_get_stream_loss_count(c.core.conn, id);
  return s;
}

// ---- Stream ----

int64_t Stream::id() const { return st_->id; }

asio::awaitable<Result<size_t>> Stream::read(std::span<uint8_t> buf, Deadline deadline) {
  auto conn = conn_;
  auto st = st_;
  for (;;) {
    if (st->unread() > 0 && !buf.empty()) {
      size_t n = std::min(buf.size(), st->unread());
      std::memcpy(buf.data(), st->recv.data() + st->recvPos, n);
      st->recvPos += n;
      if (st->recvPos == st->recv.size()) {
        st->recv.clear();
        st->recvPos = 0;
      } else if (st->recvPos >= (64u << 10) && st->recvPos * 2 >= st->recv.size()) {
        st->recv.erase(st->recv.begin(), st->recv.begin() + static_cast<ptrdiff_t>(st->recvPos));
        st->recvPos = 0;
      }
      // Credit goes back only as the application consumes, which bounds
      // what the peer can make us hold.
      if (!conn->ended) {
        if (!st->closed) ngtcp2_conn_extend_max_stream_offset(conn->core.conn, st->id, n);
        ngtcp2_conn_extend_max_offset(conn->core.conn, n);
        conn->flushSoon();
      }
      co_return n;
    }
    if (st->finReceived) co_return fail(Error{"quic: stream ended", ErrKind::eof});
    if (st->resetByPeer)
      co_return fail(Error{fmt::format("quic: stream reset by peer (code {:#x})", st->resetCode),
                           ErrKind::application, st->resetCode});
    if (st->canceled) co_return fail(canceled("stream read"));
    if (conn->ended) co_return fail(conn->endErr);
    if (st->closed) co_return fail(Error{"quic: stream closed", ErrKind::unexpected_eof});
    if (buf.empty()) co_return size_t{0};
    auto wake = co_await st->readers.wait(deadline);
    if (wake == Waiters::Wake::deadline && st->unread() == 0 && !st->finReceived && !st->resetByPeer &&
        !st->canceled && !conn->ended && !st->closed)
      co_return fail(Error{"quic: stream read: deadline exceeded", ErrKind::deadline});
  }
}

asio::awaitable<Status> Stream::write(std::span<const uint8_t> data, Deadline deadline) {
  auto conn = conn_;
  auto st = st_;
  auto refusal = [&]() -> std::optional<Error> {
    if (conn->ended) return conn->endErr;
    if (st->canceled) return canceled("stream write");
    if (st->writeFailed)
      return Error{fmt::format("quic: stream stopped by peer (code {:#x})", st->writeFailCode),
                   ErrKind::application, st->writeFailCode};
    if (st->closed) return Error{"quic: stream closed"};
    return std::nullopt;
  };
  if (auto e = refusal()) co_return fail(*e);
  if (st->send.finished()) co_return fail("quic: write after closeWrite");
  if (data.empty()) co_return Status{};
  st->send.append(data);
  const uint64_t target = st->send.endOffset();
  conn->flush();
  for (;;) {
    if (st->send.sentOffset() >= target) co_return Status{};
    if (auto e = refusal()) co_return fail(*e);
    auto wake = co_await st->writers.wait(deadline);
    if (wake == Waiters::Wake::deadline && st->send.sentOffset() < target && !refusal())
      co_return fail(Error{"quic: stream write: deadline exceeded", ErrKind::deadline});
  }
}

Status Stream::closeWrite() {
  if (conn_->ended) return fail(conn_->endErr);
  if (st_->canceled || st_->closed) return fail("quic: stream closed");
  if (st_->send.finished()) return {};
  st_->send.finish();
  conn_->flush();
  return {};
}

void Stream::cancel(uint64_t code) {
  if (st_->canceled) return;
  st_->canceled = true;
  st_->send.shut = true;  // nothing more of it goes out
  if (!conn_->ended) {
    // What will never be read still counts against the connection's
    // window: give it back, or cancelled streams would slowly close it.
    if (st_->unread() > 0) ngtcp2_conn_extend_max_offset(conn_->core.conn, st_->unread());
    if (!st_->closed) ngtcp2_conn_shutdown_stream(conn_->core.conn, 0, st_->id, code);
    conn_->flush();
  }
  st_->recv.clear();
  st_->recvPos = 0;
  st_->readers.notify();
  st_->writers.notify();
}

size_t Stream::buffered() const { return st_->unread() + st_->send.held(); }

}  // namespace tarn::quic
