// Decode over arbitrary datagrams: never reads outside the buffer, answers
// only the known errors, and every frame it accepts encodes back to the same
// header it was read from.
#include "base/common.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "frame/frame.h"

using namespace tarn::frame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  auto f = Decode(b);
  if (!f) {
    const std::string& t = f.error().text;
    FUZZ_CHECK(t == ErrShort.text || t == "frame: bad version" || t == "frame: unknown type");
    return 0;
  }
  FUZZ_CHECK(size > 0 && data[0] == hdr(f->Type));
  // The payload views the tail of the buffer: no copy, nothing past its end.
  if (!f->Payload.empty()) {
    FUZZ_CHECK(f->Payload.data() >= data);
    FUZZ_CHECK(f->Payload.data() + f->Payload.size() == data + size);
  }
  switch (f->Type) {
    case TypeData: {
      FUZZ_CHECK(f->Payload.size() + dataHdr == size);
      FUZZ_CHECK(f->MsgID == 0 && f->FragIdx == 0 && f->FragCnt == 0);
      Bytes again = EncodeData(f->Flow, f->SrcPort, f->Payload);
      FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
      break;
    }
    case TypeAuth:
      FUZZ_CHECK(f->Payload.size() + 1 == size);
      FUZZ_CHECK(f->Flow == 0 && f->SrcPort == 0 && f->MsgID == 0 && f->FragCnt == 0);
      break;
    case TypeKeepAlive:
      FUZZ_CHECK(f->Payload.empty());
      FUZZ_CHECK(f->Flow == 0 && f->SrcPort == 0 && f->MsgID == 0 && f->FragCnt == 0);
      break;
    case TypeFragment: {
      FUZZ_CHECK(f->Payload.size() + fragHdr == size);
      // Rebuild the header field by field, big-endian.
      const uint8_t head[fragHdr] = {
          hdr(TypeFragment), f->Flow,    uint8_t(f->MsgID >> 8),   uint8_t(f->MsgID),
          f->FragIdx,        f->FragCnt, uint8_t(f->SrcPort >> 8), uint8_t(f->SrcPort)};
      FUZZ_CHECK(std::equal(head, head + fragHdr, data));
      break;
    }
    default: FUZZ_CHECK(!"Decode accepted a type it does not know");
  }
  return 0;
}
