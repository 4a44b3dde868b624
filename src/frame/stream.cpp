#include "frame/stream.h"

namespace tarn::frame {

Status readFull(ByteReader& r, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = r.read(b.subspan(got));
    bool ended = n ? *n == 0 : n.error().is(ErrKind::eof);
    if (ended) {
      if (got == 0) return fail("EOF", ErrKind::eof);
      return fail("unexpected EOF", ErrKind::unexpected_eof);
    }
    if (!n) return fail(n.error());
    got += *n;
  }
  return {};
}

}  // namespace tarn::frame
