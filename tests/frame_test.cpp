/*
 * Checks the frame encoders, decoder, reassembler and control-stream functions against recorded
 * vectors and hand-worked bytes. The vectors come from frames.json, loaded once and shared by the
 * Vectors tests, which compare results as hex text so that a mismatch is readable. In-memory
 * writers, readers and a datagram transport stand in for the network, and they record how bytes
 * were split, offered or consumed. Reassembly tests build fragments by hand, pass them through
 * Decode and then Add, and supply the clock value themselves, so ageing is tested without
 * sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/control.h"
#include "frame/frame.h"
#include "frame/reassemble.h"
#include "frame/stream.h"
#include "support/build_paths.h"

namespace tarn::frame {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Two lowercase digits per byte, high nibble first, so byte 0x1e gives "1e". The expected strings
// in the tests and the vectors must therefore be lowercase as well.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

Bytes unhex(std::string_view s) {
  Bytes b;
  // The condition i + 1 < size also covers the empty string without underflow. A last digit
  // without a partner is dropped silently: "200" gives the single byte 0x20.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

// The values wrap after 255, so byte 256 is 0 again. The pattern makes a swapped or shifted piece
// visible as long as the shift is not a multiple of 256.
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

const json& vectors() {
  // A function-local static is filled on the first call and kept for the rest of the run. If the
  // lambda throws, it stays uninitialised, so each later test that asks for the vectors tries
  // again and fails with the same message.
  static const json doc = [] {
    std::ifstream in(std::string(tarn::build::vectorsDir()) + "/frames.json");
    if (!in)
      throw std::runtime_error(std::string("frames.json not found under ") + tarn::build::vectorsDir());
    return json::parse(in);
  }();
  return doc;
}

// For a case that records an error: whether got is that error. False for
// one that records none.
template <class R>
bool failsAsRecorded(const json& c, const R& got) {
  if (!c.contains("error")) return false;
  // This check is not fatal, so the function still returns true when got unexpectedly succeeded.
  // The caller then skips its success checks, and the guard below keeps error() from being read on
  // a success.
  EXPECT_FALSE(got);
  if (!got) {
    EXPECT_EQ(got.error().text, c.at("error").get<std::string>());
  }
  return true;
}

// Records every write separately, so tests see how a frame was split.
struct MemWriter : ByteWriter {
  std::vector<Bytes> writes;
  // While this is set, every write fails with a copy of it and nothing is added to writes.
  std::optional<Error> failWith;
  Status write(std::span<const uint8_t> b) override {
    if (failWith) return fail(*failWith);
    writes.emplace_back(b.begin(), b.end());
    return {};
  }
  // Joins the writes in the order they were made, for tests that care about the bytes on the
  // stream but not about how they were split.
  Bytes all() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
};

// Hands out at most step bytes per read; at the end answers endWith (a clean
// end of stream unless set).
struct MemReader : ByteReader {
  Bytes data;
  // Left public so that a test can see how many bytes a call consumed, as the bad-version test
  // does.
  size_t pos = 0;
  size_t step = SIZE_MAX;
  std::optional<Error> endWith;
  MemReader(Bytes d, size_t s = SIZE_MAX) : data(std::move(d)), step(s) {}
  Result<size_t> read(std::span<uint8_t> b) override {
    // The default text "stream closed" differs on purpose from the "EOF" that the tests expect
    // from ReadControl: only the error kind marks a clean end, and the text must not be passed
    // through.
    if (pos == data.size()) return fail(endWith.value_or(Error{"stream closed", ErrKind::eof}));
    // The smallest of the room offered, the bytes left and step. With 5 bytes left, room for 3 and
    // a step of 2, the read gives 2, so callers have to cope with short reads.
    size_t n = std::min({b.size(), data.size() - pos, step});
    std::copy_n(data.begin() + pos, n, b.begin());
    pos += n;
    return n;
  }
};

std::vector<std::string> hexAll(const std::vector<Bytes>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(hex(d));
  return out;
}

// ---- vectors ----

TEST(Vectors, Data) {
  for (const auto& c : vectors().at("data")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // The JSON numbers convert implicitly to the parameter types of EncodeData.
    auto got = EncodeData(c.at("flow"), c.at("src_port"), unhex(c.at("payload_hex").get<std::string>()));
    EXPECT_EQ(hex(got), c.at("hex").get<std::string>());
  }
}

TEST(Vectors, Sized) {
  for (const auto& c : vectors().at("sized")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto payload = unhex(c.at("payload_hex").get<std::string>());
    // Guards the vector itself: unhex drops an odd last digit, so a damaged payload_hex would
    // otherwise be encoded as a shorter message and fail in a less obvious place.
    ASSERT_EQ(payload.size(), c.at("payload_len").get<size_t>());
    auto got = EncodeSized(c.at("flow"), c.at("src_port"), c.at("msg_id"), payload, c.at("budget"));
    ASSERT_TRUE(got) << got.error().text;
    // Comparing the whole list checks the number of datagrams, their order and their bytes in one
    // step.
    EXPECT_EQ(hexAll(*got), c.at("datagrams").get<std::vector<std::string>>());
  }
}

TEST(Vectors, Control) {
  for (const auto& c : vectors().at("control")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    MemWriter w;
    auto payload = unhex(c.at("payload_hex").get<std::string>());
    ASSERT_TRUE(WriteControl(w, c.at("type"), payload));
    EXPECT_EQ(hex(w.all()), c.at("hex").get<std::string>());
    // Header in one write, then the payload (if any) in a second.
    ASSERT_EQ(w.writes.size(), payload.empty() ? 1u : 2u);
    EXPECT_EQ(w.writes[0].size(), 3u);
  }
}

TEST(Vectors, Bulk) {
  for (const auto& c : vectors().at("bulk")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    MemWriter w;
    ASSERT_TRUE(WriteBulk(w, c.at("flow"), c.at("src_port"), unhex(c.at("payload_hex").get<std::string>())));
    // Unlike a control frame, a bulk datagram goes out as one write, header and payload together.
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(hex(w.writes[0]), c.at("hex").get<std::string>());
  }
}

TEST(Vectors, Decode) {
  for (const auto& c : vectors().at("decode")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto buf = unhex(c.at("hex").get<std::string>());
    auto got = Decode(buf);
    // Error cases carry no expected fields, so the loop has to move on before the reads of type,
    // flow and the others, which would throw on a missing key.
    if (failsAsRecorded(c, got)) continue;
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->Type, c.at("type").get<int>());
    EXPECT_EQ(got->Flow, c.at("flow").get<int>());
    EXPECT_EQ(got->SrcPort, c.at("src_port").get<int>());
    EXPECT_EQ(got->MsgID, c.at("msg_id").get<int>());
    EXPECT_EQ(got->FragIdx, c.at("frag_idx").get<int>());
    EXPECT_EQ(got->FragCnt, c.at("frag_cnt").get<int>());
    EXPECT_EQ(hex(got->Payload), c.at("payload_hex").get<std::string>());
  }
}

TEST(Vectors, ReadControl) {
  for (const auto& c : vectors().at("read_control")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // Whole and byte by byte: how the stream delivers must not matter.
    for (size_t step : {SIZE_MAX, size_t(1)}) {
      // A new reader for each step, because the previous round has already consumed its data.
      MemReader r(unhex(c.at("hex").get<std::string>()), step);
      auto got = ReadControl(r);
      if (failsAsRecorded(c, got)) continue;
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->Type, c.at("type").get<int>());
      EXPECT_EQ(hex(got->Payload), c.at("payload_hex").get<std::string>());
    }
  }
}

// ---- byte order, as worked by hand ----

TEST(Frame, WorkedByteOrder) {
  auto five = counting(5);
  // 0x20 is version 2 in the high nibble and type 0 in the low one, 03 is the flow, and 27005 is
  // 0x697d with the high byte first.
  EXPECT_EQ(hex(EncodeData(3, 27005, five)).substr(0, 8), "2003697d");

  // Five bytes in chunks of three make two fragments, of 3 and 2 bytes. The first header reads 23
  // (type 3), flow 03, message id 0102 (258), index 00, count 02, port 697d.
  auto frags = encodeFragmentsChunk(3, 27005, 258, five, 3);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 2u);
  EXPECT_EQ(hex((*frags)[0]).substr(0, 16), "230301020002697d");

  MemWriter bulk;
  ASSERT_TRUE(WriteBulk(bulk, 3, 27005, five));
  // The length 0008 follows the type byte and counts what comes after it: one byte of flow, two of
  // port and five of payload.
  EXPECT_EQ(hex(bulk.all()).substr(0, 12), "20000803697d");

  MemWriter count, tcp;
  ASSERT_TRUE(WriteControl(count, TypeCount, Bytes{'1', '7'}));
  // Type 4 in the low nibble, length 0002, then the characters '1' and '7' as 0x31 and 0x37. The
  // payload is text here, while the TypeTCP frame below carries the raw byte 30, which is 0x1e.
  EXPECT_EQ(hex(count.all()), "2400023137");
  ASSERT_TRUE(WriteControl(tcp, TypeTCP, Bytes{30}));
  EXPECT_EQ(hex(tcp.all()), "2500011e");

  EXPECT_EQ(hdr(TypeAuth), 0x21);
  EXPECT_EQ(hdr(TypeKeepAlive), 0x22);
}

// ---- sized encoding ----

TEST(EncodeSized, BudgetBoundary) {
  // budget - 4 bytes is one data datagram; one byte more is cut into
  // fragments no longer than the budget. Budgets below 32 count as 32.
  struct Case {
    // effective is the budget the encoder has to work with after the floor of 32 is applied. The
    // sizes below are worked out from it, not from budget.
    int64_t budget, effective;
  } cases[] = {{-7, 32}, {0, 32}, {31, 32}, {32, 32}, {200, 200}, {1000, 1000}};
  for (auto c : cases) {
    SCOPED_TRACE(c.budget);
    // The data header takes 4 bytes, so at an effective budget of 32 a payload of 28 still goes
    // out as one datagram of exactly 32.
    auto fits = EncodeSized(1, 2, 3, counting(size_t(c.effective - 4)), c.budget);
    ASSERT_TRUE(fits);
    ASSERT_EQ(fits->size(), 1u);
    EXPECT_EQ(fits->at(0).size(), size_t(c.effective));
    EXPECT_EQ(fits->at(0)[0], hdr(TypeData));

    // One byte more than fits. At 32 that is 29 bytes; a fragment has an 8-byte header and so
    // carries 24, which leaves 5 for the second one. The remainder is 5 at any budget, as (e - 3)
    // - (e - 8) = 5.
    auto over = counting(size_t(c.effective - 3));
    auto cut = EncodeSized(1, 2, 3, over, c.budget);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->size(), 2u);
    EXPECT_EQ(cut->at(0).size(), size_t(c.effective));
    EXPECT_EQ(cut->at(1).size(), fragHdr + 5);
    Bytes joined;
    for (const auto& d : *cut) {
      auto f = Decode(d);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Type, TypeFragment);
      EXPECT_EQ(f->FragCnt, 2);
      joined.insert(joined.end(), f->Payload.begin(), f->Payload.end());
    }
    // Joining the payloads in the order returned must give back the input, so the encoder has to
    // emit fragments in index order.
    EXPECT_EQ(joined, over);
  }
}

TEST(EncodeSized, EmptyPayloadIsOneDataDatagramAtAnyBudget) {
  // The extremes cover arithmetic on the budget: subtracting a header size from INT64_MIN before
  // applying the floor would overflow. An empty payload needs only the 4-byte header, even at a
  // budget of 4 or less.
  for (int64_t budget : {INT64_MIN, int64_t(-1), int64_t(0), int64_t(4), int64_t(1000), INT64_MAX}) {
    auto got = EncodeSized(3, 27005, 258, {}, budget);
    ASSERT_TRUE(got);
    EXPECT_EQ(hexAll(*got), std::vector<std::string>{"2003697d"}) << budget;
  }
}

TEST(EncodeFragments, ChunkFloorEmptyPayloadAndFragmentLimit) {
  // A chunk below 1 counts as 1.
  auto ones = encodeFragmentsChunk(7, 1, 9, counting(3), 0);
  // Three bytes at a chunk of 0 give three fragments of one byte each. A chunk taken literally as
  // 0 would never advance through the payload.
  ASSERT_TRUE(ones);
  EXPECT_EQ(hexAll(*ones), (std::vector<std::string>{"2307000900030001"
                                                     "00",
                                                     "2307000901030001"
                                                     "01",
                                                     "2307000902030001"
                                                     "02"}));
  // An empty payload is one empty fragment.
  auto empty = encodeFragmentsChunk(7, 1, 9, {}, 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(hexAll(*empty), std::vector<std::string>{"2307000900010001"});

  // 255 fragments is the most a single-byte count can say.
  auto most = encodeFragmentsChunk(7, 1, 9, counting(255), 1);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 255u);
  // Byte 4 is the index and byte 5 the count. Indexes start at 0, so the last of 255 fragments has
  // index 254.
  EXPECT_EQ(most->back()[4], 254);
  EXPECT_EQ(most->back()[5], 255);
  auto tooMany = encodeFragmentsChunk(7, 1, 9, counting(256), 1);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text, "frame: payload needs more than 255 fragments");

  // Through the sized encoder: budget 32 leaves 24 bytes a fragment.
  EXPECT_TRUE(EncodeSized(7, 1, 9, counting(24 * 255), 32));
  // 24 * 255 is 6120 bytes, which fills 255 fragments exactly. One byte more would need a 256th,
  // and the encoder reports an error instead of wrapping the count to 0.
  auto sized = EncodeSized(7, 1, 9, counting(24 * 255 + 1), 32);
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().text, "frame: payload needs more than 255 fragments");
}

// ---- sending with an adaptive budget ----

// A transport that takes datagrams up to limit bytes and refuses larger ones
// as too large, reporting limit (or reportAs when set).
struct Transport {
  int64_t limit;
  // Zero means that limit is reported. Another value lets the transport claim a maximum that does
  // not match what it really accepts.
  int64_t reportAs = 0;
  std::vector<Bytes> sent;    // handed over
  std::vector<size_t> sizes;  // every datagram offered, in order
  // The returned function captures this, so the Transport has to outlive it and must not be moved
  // while the function is in use.
  SendFn fn() {
    return [this](Bytes d) {
      // Recorded before the limit is checked, so refused datagrams show up in sizes too. Comparing
      // sizes with sent tells what was tried from what got through.
      sizes.push_back(d.size());
      // A nonzero first field tells SendPayload that the datagram was too large and how much would
      // be accepted. A default SendResult means it was taken, and an Error in the second field
      // ends the send.
      if (int64_t(d.size()) > limit) return SendResult{reportAs ? reportAs : limit, std::nullopt};
      sent.push_back(std::move(d));
      return SendResult{};
    };
  }
};

// A refusal reporting a maximum m stores m - 10 as the new budget, but no less than 200, and the
// whole payload is encoded again. With 700 reported the budget becomes 690, so a fragment carries
// 682 of the 996 bytes and the second has 314 + 8 = 322. A report of 150 would give 140 and is
// raised to 200.
TEST(SendPayload, ShrinksBudgetAndResends) {
  struct Case {
    const char* name;
    int64_t start, limit, reportAs;
    size_t payload;
    // A refused datagram ends its attempt, so later fragments of that attempt are not offered. In
    // the row with limit 150, the first entry is the single 504-byte datagram and the other five
    // are the first fragment of each retry.
    std::vector<size_t> offered;
    int64_t budgetAfter;
    size_t handedOver;
  } cases[] = {
      {"fits", 1000, 1500, 0, 996, {1000}, 1000, 1},
      {"a budget below 32 means 1000 for the attempt and is not stored", 0, 1500, 0, 996, {1000}, 0, 1},
      {"700-byte limit: budget 690, fragments of 690 and 322", 1000, 700, 0, 996, {1000, 690, 322}, 690, 2},
      {"retry max 150 stores 200, and 200-byte fragments keep being refused",
       1000,
       150,
       0,
       500,
       {504, 200, 200, 200, 200, 200},
       200,
       0},
      {"retry max 1200 stores 1190", 1000, 999, 1200, 996, {1000, 1000, 1000, 1000, 1000, 1000}, 1190, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int64_t> budget{c.start};
    Transport t{c.limit, c.reportAs};
    auto payload = counting(c.payload);
    auto st = SendPayload(3, 27005, 258, payload, budget, t.fn());
    // Success is expected in every row, including the two where nothing was handed over. Running
    // out of attempts over size is not an error for the caller.
    EXPECT_TRUE(st);
    EXPECT_EQ(t.sizes, c.offered);
    EXPECT_EQ(budget.load(), c.budgetAfter);
    EXPECT_EQ(t.sent.size(), c.handedOver);
  }
}

TEST(SendPayload, AlwaysTooLargeTriesSixTimesAndSucceeds) {
  std::atomic<int64_t> budget{1000};
  int calls = 0;
  auto st = SendPayload(1, 2, 3, counting(10), budget, [&](Bytes) {
    ++calls;
    return SendResult{5000, std::nullopt};
  });
  // The payload makes one 14-byte datagram, so each attempt is exactly one call. The budget ends
  // at 5000 - 10 = 4990, as a reported size may raise it as well as lower it.
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(budget.load(), 4990);
}

TEST(SendPayload, ResentFragmentsKeepTheMessageIDAndReassemble) {
  std::atomic<int64_t> budget{1000};
  Transport t{700};
  auto payload = counting(996);
  ASSERT_TRUE(SendPayload(3, 27005, 4242, payload, budget, t.fn()));
  // The 1000-byte datagram of the first attempt was refused and is not in sent, which leaves the
  // two fragments made at budget 690.
  ASSERT_EQ(t.sent.size(), 2u);
  auto r = NewReassembler();
  auto now = Reassembler::Clock::now();
  std::optional<Bytes> msg;
  for (const auto& d : t.sent) {
    auto f = Decode(d);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->MsgID, 4242);
    EXPECT_EQ(f->SrcPort, 27005);
    // Overwritten for each fragment, so after the loop msg has a value only if the last fragment
    // completed the message.
    msg = r.Add(*f, now);
  }
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, payload);
}

TEST(SendPayload, FatalStopsAtOnce) {
  // At 200 bytes a fragment carries 192, so 500 bytes become three fragments of 192, 192 and 116.
  std::atomic<int64_t> budget{200};
  int calls = 0;
  auto st = SendPayload(1, 2, 3, counting(500), budget, [&](Bytes) {
    ++calls;
    // An Error is final: the third fragment is not offered, there is no new attempt, and the
    // budget keeps its value.
    if (calls == 2) return SendResult{0, Error{"connection closed", ErrKind::application, 0}};
    return SendResult{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "connection closed");
  EXPECT_TRUE(st.error().is(ErrKind::application));
  EXPECT_EQ(calls, 2);  // of three fragments
  EXPECT_EQ(budget.load(), 200);
}

TEST(SendPayload, UnencodablePayloadSendsNothing) {
  std::atomic<int64_t> budget{200};
  int calls = 0;
  // 192 * 255 + 1 is one byte more than 255 fragments can hold at budget 200. All fragments are
  // made before the first is sent, so the receiver gets no part of a message that could never be
  // completed.
  auto st = SendPayload(1, 2, 3, counting(192 * 255 + 1), budget, [&](Bytes) {
    ++calls;
    return SendResult{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "frame: payload needs more than 255 fragments");
  EXPECT_EQ(calls, 0);
}

// ---- decoding ----

TEST(Decode, HeaderNibbles) {
  for (int v = 0; v < 16; ++v) {
    for (int t = 0; t < 16; ++t) {
      // Eight bytes are enough for the longest header, the fragment's, so a failure here can only
      // come from the first byte.
      Bytes b(8, 0);
      b[0] = uint8_t(v << 4 | t);
      auto got = Decode(b);
      // The version is checked before the type: a byte with both wrong, such as 0x1f, must be
      // reported as a bad version.
      if (v != Version) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "frame: bad version");
      } else if (t > TypeFragment) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "frame: unknown type");
      } else {
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->Type, t);
      }
    }
  }
}

// The shortest valid frames are 4 bytes for data, 8 for a fragment and 1 for types 1 and 2, which
// need nothing after the first byte. The table puts a length just below the limit next to the
// limit itself.
TEST(Decode, ShortBuffersAndViews) {
  struct Case {
    const char* hex;
    bool ok;
  } cases[] = {{"", false},  {"20", false}, {"200100", false},         {"20010000", true},
               {"21", true}, {"22", true},  {"23010203040506", false}, {"2301020304050607", true}};
  for (auto c : cases) {
    // The buffer is a temporary that is gone after this line. The decoded payload points into it,
    // so only success and the error may be looked at here, not got->Payload.
    auto got = Decode(unhex(c.hex));
    EXPECT_EQ(bool(got), c.ok) << c.hex;
    if (!got) {
      EXPECT_EQ(got.error().text, ErrShort.text) << c.hex;
    }
  }
  // The payload is a view into the buffer, not a copy.
  auto buf = unhex("2003697d0001020304");
  auto f = Decode(buf);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Payload.data(), buf.data() + dataHdr);
  EXPECT_EQ(f->Payload.size(), 5u);
}

// ---- reassembly ----

Bytes fragment(uint8_t flow, uint16_t msg, uint8_t idx, uint8_t cnt, Bytes payload, uint16_t port = 27005) {
  // The header is laid out by hand and not with the encoder, so tests can make frames the encoder
  // would not, such as a count of 0 or an index past the count. Message id and port are written
  // high byte first.
  Bytes b(fragHdr + payload.size());
  b[0] = hdr(TypeFragment);
  b[1] = flow;
  b[2] = uint8_t(msg >> 8);
  b[3] = uint8_t(msg);
  b[4] = idx;
  b[5] = cnt;
  b[6] = uint8_t(port >> 8);
  b[7] = uint8_t(port);
  std::copy(payload.begin(), payload.end(), b.begin() + fragHdr);
  return b;
}

// Decode gives a view into datagram, which a caller may pass as a temporary: it lives until the
// full expression ends, and so past the call to Add. The time is a parameter so that tests can
// move it freely.
std::optional<Bytes> add(Reassembler& r, const Bytes& datagram, Reassembler::Clock::time_point now) {
  auto f = Decode(datagram);
  EXPECT_TRUE(f);
  return r.Add(*f, now);
}

TEST(Reassembler, JoinsInIndexOrder) {
  struct Step {
    uint8_t flow;
    uint16_t msg;
    uint8_t idx, cnt;
    Bytes payload;
    // An empty {} means no message yet, whereas Bytes{} means a finished message of zero length.
    // The empty-fragments case depends on that difference.
    std::optional<Bytes> want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Tells a partial that is still held from one that was finished or never stored: both can give
    // no message on the last step, but a zero count leaves 0 and an index beyond the count leaves
    // 1.
    size_t pendingAfter;
  } cases[] = {
      {"single fragment completes at once", {{1, 5, 0, 1, {9, 9}, Bytes{9, 9}}}, 0},
      {"second then first", {{1, 5, 1, 2, {3, 4}, {}}, {1, 5, 0, 2, {1, 2}, Bytes{1, 2, 3, 4}}}, 0},
      {"duplicate: first copy wins",
       {{1, 5, 2, 3, {5}, {}},
        {1, 5, 0, 3, {1}, {}},
        {1, 5, 0, 3, {7}, {}},
        {1, 5, 1, 3, {2, 3}, Bytes{1, 2, 3, 5}}},
       0},
      {"empty fragments count as present", {{1, 5, 0, 2, {}, {}}, {1, 5, 1, 2, {}, Bytes{}}}, 0},
      {"count taken from the first fragment seen",
       {{1, 5, 0, 2, {1}, {}}, {1, 5, 1, 3, {2}, Bytes{1, 2}}},
       0},
      {"same message id on two flows", {{1, 5, 0, 2, {1}, {}}, {2, 5, 1, 2, {2}, {}}}, 2},
      {"zero count", {{1, 5, 0, 0, {1}, {}}}, 0},
      {"index beyond count holds a place", {{1, 5, 2, 2, {1}, {}}, {1, 5, 0, 2, {1}, {}}}, 1},
  };
  auto now = Reassembler::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewReassembler();
    for (const auto& s : c.steps)
      EXPECT_EQ(add(r, fragment(s.flow, s.msg, s.idx, s.cnt, s.payload), now), s.want);
    EXPECT_EQ(r.pending(), c.pendingAfter);
  }
}

TEST(Reassembler, KeepsNoReferenceToTheCallersBuffer) {
  auto r = NewReassembler();
  auto now = Reassembler::Clock::now();
  auto first = fragment(1, 5, 0, 2, {1, 2});
  EXPECT_FALSE(add(r, first, now));
  // Overwrites the buffer after Add has returned. If the reassembler had kept the view from
  // Decode, the finished message would start with 0xee bytes and not with 1, 2.
  std::fill(first.begin(), first.end(), 0xee);
  EXPECT_EQ(add(r, fragment(1, 5, 1, 2, {3}), now), (Bytes{1, 2, 3}));
}

TEST(Reassembler, AgesOutStrictlyAfterTwoSeconds) {
  auto t0 = Reassembler::Clock::now();
  struct Case {
    Reassembler::Clock::duration later;
    bool completes;
  } cases[] = {{1s, true}, {2s, true}, {2s + 1ns, false}, {10s, false}};
  for (auto c : cases) {
    auto r = NewReassembler();
    EXPECT_FALSE(add(r, fragment(1, 5, 0, 2, {1}), t0));
    EXPECT_EQ(add(r, fragment(1, 5, 1, 2, {2}), t0 + c.later).has_value(), c.completes) << c.later.count();
    // A late second fragment starts a new partial of its own.
    EXPECT_EQ(r.pending(), c.completes ? 0u : 1u);
  }
  // The sweep runs on every call, even for a frame that carries nothing.
  auto r = NewReassembler();
  EXPECT_FALSE(add(r, fragment(1, 5, 0, 2, {1}), t0));
  // This frame has a count of 0 and is not stored itself, so a pending count of 0 shows that the
  // call removed the three-second-old partial.
  EXPECT_FALSE(add(r, fragment(9, 9, 0, 0, {}), t0 + 3s));
  EXPECT_EQ(r.pending(), 0u);
}

TEST(Reassembler, HoldsAtMost256Partials) {
  auto t0 = Reassembler::Clock::now();
  auto r = NewReassembler();
  // Every message gets its own id and lacks its second fragment, so each takes one place. Message
  // 7 is on flow 1 with the byte 7, which is why its second fragment below yields {7, 0xaa}.
  for (int i = 0; i < 256; ++i)
    EXPECT_FALSE(add(r, fragment(uint8_t(i % 2), uint16_t(i), 0, 2, {uint8_t(i)}), t0));
  ASSERT_EQ(r.pending(), 256u);
  // New messages are dropped, even ones complete in a single fragment...
  EXPECT_FALSE(add(r, fragment(3, 1000, 0, 1, {1}), t0));
  EXPECT_FALSE(add(r, fragment(3, 1001, 1, 2, {1}), t0));
  EXPECT_EQ(r.pending(), 256u);
  // ...while held ones still complete, which frees a place.
  EXPECT_EQ(add(r, fragment(1, 7, 1, 2, {0xaa}), t0), (Bytes{7, 0xaa}));
  // The same single-fragment message that was dropped above is accepted now that a place is free.
  // It completes at once and takes no place, which leaves 255.
  EXPECT_EQ(add(r, fragment(3, 1000, 0, 1, {1}), t0), (Bytes{1}));
  EXPECT_EQ(r.pending(), 255u);
}

TEST(Reassembler, BadIndexPartialsFillTheTableUntilTheyAgeOut) {
  auto t0 = Reassembler::Clock::now();
  auto r = NewReassembler();
  // Index 5 of a count of 2 can never complete, yet each such frame takes one of the 256 places.
  // The payload is empty, so the byte cap does not come into play.
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(add(r, fragment(0, uint16_t(i), 5, 2, {}), t0));
  EXPECT_EQ(r.pending(), 256u);
  EXPECT_FALSE(add(r, fragment(1, 1, 0, 1, {4}), t0 + 2s));
  // One nanosecond later the old partials have expired and the same frame gets through. Expired
  // partials must be removed before the test for a free place, or this message would be dropped
  // too.
  EXPECT_EQ(add(r, fragment(1, 1, 0, 1, {4}), t0 + 2s + 1ns), (Bytes{4}));
  EXPECT_EQ(r.pending(), 0u);
}

// A peer choosing large fragments and never finishing its messages: what
// the partials hold stays under the byte cap, and room is made by dropping
// the oldest partial first.
TEST(Reassembler, HeldBytesStayUnderTheCapOldestFirst) {
  const auto t0 = Reassembler::Clock::now();
  const Bytes big(65535 - fragHdr, 0x5a);  // the largest fragment a datagram can carry
  // The number of full-size fragments that fit under the cap, rounded down, so one more would pass
  // it.
  const size_t fit = Reassembler::kMaxHeldBytes / big.size();
  ASSERT_GE(fit, 3u);
  const auto a = uint8_t(fit - 10), b = uint8_t(10);  // fragments sent of messages 1 and 2
  // The count and index fields are single bytes. This stops the test if the cap is changed so far
  // that fit - 10 no longer fits in a uint8_t, since the fragment counts below would then be
  // wrong.
  ASSERT_EQ(size_t(a) + b, fit);

  auto r = NewReassembler();
  // Each message is announced with one fragment more than is sent, so neither completes. Message 2
  // arrives a millisecond later, which makes message 1 clearly the oldest.
  for (uint8_t i = 0; i < a; ++i) EXPECT_FALSE(add(r, fragment(0, 1, i, a + 1, big), t0));
  for (uint8_t i = 0; i < b; ++i) EXPECT_FALSE(add(r, fragment(0, 2, i, b + 1, big), t0 + 1ms));
  EXPECT_EQ(r.held(), fit * big.size());
  EXPECT_LE(r.held(), Reassembler::kMaxHeldBytes);

  // One more fragment does not fit: message 1, the oldest, goes.
  EXPECT_FALSE(add(r, fragment(0, 3, 0, 2, big), t0 + 2ms));
  EXPECT_EQ(r.pending(), 2u);
  // The fragments of message 1 are gone; what stays are the ten of message 2 and the new one of
  // message 3.
  EXPECT_EQ(r.held(), (size_t(b) + 1) * big.size());
  // Its last fragment now starts a new partial instead of completing it,
  // while the younger messages still complete.
  EXPECT_FALSE(add(r, fragment(0, 1, a, a + 1, big), t0 + 3ms));
  auto two = add(r, fragment(0, 2, b, b + 1, big), t0 + 3ms);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), (size_t(b) + 1) * big.size());
  auto three = add(r, fragment(0, 3, 1, 2, {7}), t0 + 3ms);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), big.size() + 1);
  EXPECT_EQ(r.pending(), 1u);
  // Messages 2 and 3 have released their bytes on completion. What is left is the single late
  // fragment of message 1, which can no longer complete.
  EXPECT_EQ(r.held(), big.size());

  // A single message larger than the cap is given up as a whole once it
  // would pass it: it is the oldest partial.
  auto one = NewReassembler();
  for (size_t i = 0; i < fit; ++i) EXPECT_FALSE(add(one, fragment(0, 4, uint8_t(i), 255, big), t0));
  EXPECT_EQ(one.pending(), 1u);
  EXPECT_FALSE(add(one, fragment(0, 4, uint8_t(fit), 255, big), t0));
  // The fragment that caused the overflow is not kept either: storing it would start a new partial
  // for a message whose earlier part is already lost.
  EXPECT_EQ(one.pending(), 0u);
  EXPECT_EQ(one.held(), 0u);
}

TEST(Reassembler, SweepDropsExpiredPartialsWithoutFurtherFragments) {
  const auto t0 = Reassembler::Clock::now();
  auto r = NewReassembler();
  EXPECT_FALSE(add(r, fragment(1, 5, 0, 3, Bytes(100, 1)), t0));
  EXPECT_FALSE(add(r, fragment(1, 5, 1, 3, Bytes(50, 2)), t0));
  EXPECT_FALSE(add(r, fragment(2, 6, 0, 2, Bytes(10, 3)), t0 + 1s));
  EXPECT_EQ(r.held(), 160u);
  // The first message is exactly two seconds old here and stays, by the same strict limit that Add
  // applies.
  r.Sweep(t0 + 2s);
  EXPECT_EQ(r.pending(), 2u);
  r.Sweep(t0 + 2s + 1ns);
  EXPECT_EQ(r.pending(), 1u);
  // Sweep must lower the byte count along with the partials: 100 + 50 bytes go with the first
  // message and the 10 of the second stay until it passes its own two seconds.
  EXPECT_EQ(r.held(), 10u);
  r.Sweep(t0 + 3s + 1ns);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.held(), 0u);
}

// ---- control frames ----

TEST(Control, SizeLimitsWriteNothing) {
  // The length field has two bytes, so 65535 is the most it can say. For bulk it also counts three
  // bytes of flow and port, which leaves 65532 for the payload.
  struct Case {
    const char* name;
    bool bulk;
    size_t len;
    const char* err;  // empty: accepted
    const char* head;
  } cases[] = {
      {"largest control payload", false, 65535, "", "2fffff"},
      {"control payload one too large", false, 65536, "frame: control payload too large", ""},
      {"largest bulk datagram", true, 65532, "", "20ffff"},
      {"bulk datagram one too large", true, 65533, "frame: bulk payload too large", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemWriter w;
    auto payload = counting(c.len);
    auto st = c.bulk ? WriteBulk(w, 1, 2, payload) : WriteControl(w, 15, payload);
    if (*c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, c.err);
      // The size is checked before the first write. A header already on the stream would make the
      // reader wait for a payload that never comes.
      EXPECT_TRUE(w.writes.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().text;
    auto all = w.all();
    EXPECT_EQ(hex(std::span(all).first(3)), c.head);
    // A control frame adds three bytes of type and length; a bulk datagram adds flow and port to
    // that, six in all.
    EXPECT_EQ(all.size(), c.len + (c.bulk ? 6 : 3));
  }
}

TEST(Control, WriteErrorsComeBackUnchanged) {
  MemWriter w;
  w.failWith = Error{"stream reset", ErrKind::application, 7};
  // Both calls run against the same failing writer, and kind, text and code must all come through,
  // so that callers can still tell why the stream ended.
  for (auto st : {WriteControl(w, TypeAuth, Bytes{1}), WriteBulk(w, 1, 2, Bytes{3})}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "stream reset");
    EXPECT_TRUE(st.error().is(ErrKind::application));
    EXPECT_EQ(st.error().code, 7u);
  }
}

TEST(Control, FramesBackToBackThenEnd) {
  MemWriter w;
  ASSERT_TRUE(WriteControl(w, TypeAuth, {}));
  ASSERT_TRUE(WriteBulk(w, 4, 27015, Bytes{0xff, 0xff}));
  ASSERT_TRUE(WriteControl(w, TypeCount, Bytes{'-', '3'}));
  // At most two bytes per read, so the three-byte header of each frame takes at least two reads.
  MemReader r(w.all(), 2);
  auto a = ReadControl(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Type, TypeAuth);
  EXPECT_TRUE(a->Payload.empty());
  auto b = ReadControl(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type, TypeData);
  // ReadControl does not take a bulk frame apart: flow 04 and port 6987 (27015) are still at the
  // front of the payload, and the caller has to split them off.
  EXPECT_EQ(hex(b->Payload), "046987ffff");
  auto c = ReadControl(r);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Type, TypeCount);
  EXPECT_EQ(hex(c->Payload), "2d33");
  auto end = ReadControl(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrKind::eof));
  // The reader's own text was "stream closed"; ReadControl reports a clean end between frames
  // under the fixed text "EOF".
  EXPECT_EQ(end.error().text, "EOF");
}

// An end counts as clean only before the first byte of a frame. After "250002" the header is
// complete and no payload byte has been read, yet the announced two bytes are missing, so that is
// an unexpected end as well.
TEST(Control, TruncatedStreams) {
  struct Case {
    const char* hex;
    ErrKind kind;
    const char* text;
  } cases[] = {
      {"", ErrKind::eof, "EOF"},
      {"25", ErrKind::unexpected_eof, "unexpected EOF"},
      {"2500", ErrKind::unexpected_eof, "unexpected EOF"},
      {"250002", ErrKind::unexpected_eof, "unexpected EOF"},    // header, then the end
      {"25000201", ErrKind::unexpected_eof, "unexpected EOF"},  // end inside the payload
  };
  for (auto c : cases) {
    for (size_t step : {SIZE_MAX, size_t(1)}) {
      MemReader r(unhex(c.hex), step);
      auto got = ReadControl(r);
      ASSERT_FALSE(got) << c.hex;
      EXPECT_TRUE(got.error().is(c.kind)) << c.hex;
      EXPECT_EQ(got.error().text, c.text) << c.hex;
    }
  }
}

TEST(Control, ReaderFailuresComeBackUnchanged) {
  // The inputs stop before the header, inside it, before the payload and inside the payload. At
  // none of these points may an error that is not an end of stream be turned into one.
  for (const char* h : {"", "24", "240002", "24000231"}) {
    MemReader r(unhex(h), 1);
    r.endWith = Error{"connection lost", ErrKind::transport, 0x100};
    auto got = ReadControl(r);
    ASSERT_FALSE(got) << h;
    EXPECT_EQ(got.error().text, "connection lost") << h;
    EXPECT_EQ(got.error().code, 0x100u) << h;
  }
}

TEST(Control, BadVersionConsumesTheHeaderOnly) {
  MemReader r(unhex("350001aa"));
  auto got = ReadControl(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "frame: bad control version");
  // The first byte 0x35 has version 3. The announced payload byte stays unread, as a length from
  // an unknown version means nothing.
  EXPECT_EQ(r.pos, 3u);
}

TEST(Stream, ReadFullTreatsAZeroReadAsTheEnd) {
  // Delivers one byte per read while left lasts, then returns zero without an error. A loop that
  // simply read again after a zero would never finish.
  struct Stingy : ByteReader {
    int left = 1;
    Result<size_t> read(std::span<uint8_t> b) override {
      if (left-- > 0) {
        b[0] = 0x22;
        return size_t(1);
      }
      return size_t(0);
    }
  };
  Stingy s;
  uint8_t buf[3];
  auto st = readFull(s, buf);
  ASSERT_FALSE(st);
  // One of three bytes had arrived, so the end is unexpected. With left at 0 below, nothing
  // arrives at all and the same zero read counts as a clean end.
  EXPECT_TRUE(st.error().is(ErrKind::unexpected_eof));
  Stingy none;
  none.left = 0;
  auto st2 = readFull(none, buf);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().is(ErrKind::eof));
}

}  // namespace
}  // namespace tarn::frame
