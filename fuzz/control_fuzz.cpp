// ReadControl over arbitrary byte streams, cut into reads of varying sizes:
// it reads frames back to back until the stream ends or goes out of step,
// consumes exactly what each header promised, ends with the right error, and
// every frame it returns writes back to the very bytes it was read from.
//
// Input: byte 0 picks the read sizes, byte 1 how the stream ends (bit 0: a
// reset error instead of the end, bit 1: the end as a zero-byte read), then
// the stream's bytes.
#include "base/common.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "frame/control.h"
#include "frame/stream.h"

using namespace tarn;
using namespace tarn::frame;

namespace {

struct ChoppyReader : ByteReader {
  std::span<const uint8_t> data;
  size_t pos = 0;
  uint8_t sizes = 0;  // read k answers at most 1 + (sizes * (k + 1)) % 7 bytes
  size_t reads = 0;
  bool resetAtEnd = false;
  bool zeroAtEnd = false;

  Result<size_t> read(std::span<uint8_t> b) override {
    FUZZ_CHECK(!b.empty());
    if (pos == data.size()) {
      if (resetAtEnd) return fail("stream reset", ErrKind::application, 7);
      if (zeroAtEnd) return size_t(0);
      return fail("EOF", ErrKind::eof);
    }
    ++reads;
    size_t most = 1 + (size_t(sizes) * reads) % 7;
    size_t n = std::min({b.size(), data.size() - pos, most});
    std::copy_n(data.begin() + ptrdiff_t(pos), n, b.begin());
    pos += n;
    return n;
  }
};

struct RecordingWriter : ByteWriter {
  std::vector<uint8_t> out;
  Status write(std::span<const uint8_t> b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ChoppyReader r;
  r.sizes = data[0];
  r.resetAtEnd = data[1] & 1;
  r.zeroAtEnd = data[1] & 2;
  r.data = std::span<const uint8_t>(data + 2, size - 2);

  for (;;) {
    size_t at = r.pos;
    size_t left = r.data.size() - at;
    auto f = ReadControl(r);
    if (!f) {
      const Error& e = f.error();
      if (left >= 3 && r.data[at] >> 4 != Version) {
        FUZZ_CHECK(e.text == "frame: bad control version");
        FUZZ_CHECK(r.pos == at + 3);  // the header is consumed, nothing more
      } else if (r.resetAtEnd) {
        // Any other read error comes back unchanged, wherever it struck.
        FUZZ_CHECK(e.text == "stream reset" && e.is(ErrKind::application) && e.code == 7);
        FUZZ_CHECK(r.pos == r.data.size());
      } else if (left == 0) {
        FUZZ_CHECK(e.is(ErrKind::eof));
      } else {
        FUZZ_CHECK(e.is(ErrKind::unexpected_eof));
        FUZZ_CHECK(r.pos == r.data.size());
      }
      return 0;
    }
    FUZZ_CHECK(f->Type <= 0x0f);
    size_t used = r.pos - at;
    FUZZ_CHECK(used == 3 + f->Payload.size());
    FUZZ_CHECK(used == 3 + (size_t(r.data[at + 1]) << 8 | r.data[at + 2]));
    RecordingWriter w;
    FUZZ_CHECK(WriteControl(w, f->Type, f->Payload).has_value());
    FUZZ_CHECK(std::equal(w.out.begin(), w.out.end(), r.data.begin() + ptrdiff_t(at),
                          r.data.begin() + ptrdiff_t(r.pos)));
  }
}
