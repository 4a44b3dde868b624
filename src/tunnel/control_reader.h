// Control frames read from a QUIC stream on the loop: the asynchronous
// counterpart of frame::ReadControl, with the same answers.
#pragma once
#include "base/common.h"

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "frame/control.h"
#include "quic/conn.h"

namespace tarn::tunnel {

class ControlReader {
 public:
  explicit ControlReader(quic::Stream s) : stream_(std::move(s)) {}

  // The next frame. A stream that ends before a header gives an
  // ErrKind::eof error, one that ends inside a frame ErrKind::unexpected_eof;
  // a bad version nibble "frame: bad control version"; a frame not complete
  // by the deadline ErrKind::deadline. After any error the stream is out of
  // step for good.
  boost::asio::awaitable<Result<frame::ControlFrame>> next(quic::Deadline deadline = quic::kNoDeadline);

  const quic::Stream& stream() const { return stream_; }

 private:
  // Makes at least n bytes available past pos_.
  boost::asio::awaitable<Status> fill(size_t n, quic::Deadline deadline);

  quic::Stream stream_;
  frame::Bytes buf_;
  size_t pos_ = 0;
};

// Encode one control frame, or one bulk data frame, for a single
// asynchronous write.
Result<frame::Bytes> encodeControl(uint8_t typ, std::span<const uint8_t> payload);
Result<frame::Bytes> encodeBulk(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);

}  // namespace tarn::tunnel
