#include "base/common.h"

#include "tunnel/control_reader.h"

#include <algorithm>

namespace tarn::tunnel {

namespace {

constexpr size_t kReadChunk = 16384;

// Collects what the frame writers write.
struct bufferWriter final : frame::ByteWriter {
  frame::Bytes out;
  Status write(std::span<const uint8_t> b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};

}  // namespace

boost::asio::awaitable<Status> ControlReader::fill(size_t n, quic::Deadline deadline) {
  while (buf_.size() - pos_ < n) {
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(pos_));
      pos_ = 0;
    }
    size_t have = buf_.size();
    buf_.resize(have + std::max(kReadChunk, n - have));
    auto got = co_await stream_.read(std::span<uint8_t>(buf_).subspan(have), deadline);
    buf_.resize(have + (got ? *got : 0));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return fail("EOF", ErrKind::eof);
  }
  co_return Status{};
}

boost::asio::awaitable<Result<frame::ControlFrame>> ControlReader::next(quic::Deadline deadline) {
  if (auto st = co_await fill(frame::kControlHeaderSize, deadline); !st) {
    bool ended = st.error().is(ErrKind::eof);
    if (ended && buf_.size() > pos_) co_return fail("unexpected EOF", ErrKind::unexpected_eof);
    if (ended) co_return fail("EOF", ErrKind::eof);
    co_return std::unexpected(st.error());
  }
  auto h = frame::parseControlHeader(std::span(buf_).subspan(pos_).first<frame::kControlHeaderSize>());
  pos_ += frame::kControlHeaderSize;
  if (!h) co_return std::unexpected(h.error());
  frame::ControlFrame f;
  f.Type = h->Type;
  const size_t l = h->Length;
  if (l == 0) co_return f;
  if (auto st = co_await fill(l, deadline); !st) {
    if (st.error().is(ErrKind::eof)) co_return fail("unexpected EOF", ErrKind::unexpected_eof);
    co_return std::unexpected(st.error());
  }
  f.Payload.assign(buf_.begin() + ptrdiff_t(pos_), buf_.begin() + ptrdiff_t(pos_ + l));
  pos_ += l;
  co_return f;
}

Result<frame::Bytes> encodeControl(uint8_t typ, std::span<const uint8_t> payload) {
  bufferWriter w;
  if (auto st = frame::WriteControl(w, typ, payload); !st) return fail(st.error());
  return std::move(w.out);
}

Result<frame::Bytes> encodeBulk(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  bufferWriter w;
  if (auto st = frame::WriteBulk(w, flow, srcPort, payload); !st) return fail(st.error());
  return std::move(w.out);
}

}  // namespace tarn::tunnel
