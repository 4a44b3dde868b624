// The byte-stream view the control frames are read from and written to; a
// QUIC stream implements it.
#pragma once
#include "base/common.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace tarn::frame {

struct ByteWriter {
  virtual ~ByteWriter() = default;
  // Writes all of b or fails.
  virtual Status write(std::span<const uint8_t> b) = 0;
};

struct ByteReader {
  virtual ~ByteReader() = default;
  // Waits for at least one byte and answers how many were placed in b. The
  // end of the stream is an error of kind ErrKind::eof; answering 0 for a
  // non-empty b counts as the end too.
  virtual Result<size_t> read(std::span<uint8_t> b) = 0;
};

// Fills b completely. A stream that ends before the first byte gives an
// ErrKind::eof error "EOF", one that ends later ErrKind::unexpected_eof
// "unexpected EOF"; any other read error is returned unchanged.
Status readFull(ByteReader& r, std::span<uint8_t> b);

}  // namespace tarn::frame
