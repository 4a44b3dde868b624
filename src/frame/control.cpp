#include "frame/control.h"

#include <cstring>

namespace tarn::frame {

Status WriteControl(ByteWriter& w, uint8_t typ, std::span<const uint8_t> payload) {
  if (payload.size() > maxControl) return fail("frame: control payload too large");
  const uint8_t head[3] = {hdr(typ), uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  if (auto st = w.write(head); !st) return st;
  if (payload.empty()) return {};
  return w.write(payload);
}

Status WriteBulk(ByteWriter& w, uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  if (payload.size() + 3 > maxControl) return fail("frame: bulk payload too large");
  size_t l = payload.size() + 3;
  // One buffer and one write, so a bulk frame is never split by other
  // writers' frames and the stream may keep the buffer.
  Bytes out(3 + l);
  out[0] = hdr(TypeData);
  out[1] = uint8_t(l >> 8);
  out[2] = uint8_t(l);
  out[3] = flow;
  out[4] = uint8_t(srcPort >> 8);
  out[5] = uint8_t(srcPort);
  if (!payload.empty()) std::memcpy(out.data() + 6, payload.data(), payload.size());
  return w.write(out);
}

Result<ControlHeader> parseControlHeader(std::span<const uint8_t, kControlHeaderSize> head) {
  if (head[0] >> 4 != Version) return fail("frame: bad control version");
  return ControlHeader{uint8_t(head[0] & 0x0f), size_t(head[1]) << 8 | head[2]};
}

Result<ControlFrame> ReadControl(ByteReader& r) {
  uint8_t head[kControlHeaderSize];
  if (auto st = readFull(r, head); !st) return fail(st.error());
  auto h = parseControlHeader(head);
  if (!h) return fail(h.error());
  ControlFrame f;
  f.Type = h->Type;
  const size_t l = h->Length;
  if (l == 0) return f;
  f.Payload.resize(l);
  if (auto st = readFull(r, f.Payload); !st) {
    // The header promised l bytes: an end anywhere before them cuts the frame.
    if (st.error().is(ErrKind::eof)) return fail("unexpected EOF", ErrKind::unexpected_eof);
    return fail(st.error());
  }
  return f;
}

}  // namespace tarn::frame
