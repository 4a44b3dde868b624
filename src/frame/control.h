// Control frames: a 3-byte header (type byte, 16-bit payload length) and up
// to 65535 payload bytes, back to back on a stream.
#pragma once
#include "base/common.h"

#include <cstdint>
#include <span>

#include "base/error.h"
#include "frame/frame.h"
#include "frame/stream.h"

namespace tarn::frame {

struct ControlFrame {
  uint8_t Type = 0;
  Bytes Payload;  // empty for a zero-length frame
};

inline constexpr size_t kControlHeaderSize = 3;

// What a control frame's header says: the type and how many payload bytes
// follow it.
struct ControlHeader {
  uint8_t Type = 0;
  size_t Length = 0;
};

// Reads a header from its 3 bytes, wherever they came from; a bad version
// nibble gives "frame: bad control version".
Result<ControlHeader> parseControlHeader(std::span<const uint8_t, kControlHeaderSize> head);

// Writes the header in one write and a non-empty payload in a second, so two
// tasks must not write frames to the same stream at once.
Status WriteControl(ByteWriter& w, uint8_t typ, std::span<const uint8_t> payload);

// Writes one bulk data frame (flow, source port, datagram) in a single write.
Status WriteBulk(ByteWriter& w, uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);

// Reads the next frame. A stream that ends before the header gives the
// reader's end error; one that ends inside the frame an unexpected-EOF error.
// A bad version nibble leaves the stream out of step for good.
Result<ControlFrame> ReadControl(ByteReader& r);

}  // namespace tarn::frame
