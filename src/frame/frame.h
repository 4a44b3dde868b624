// Datagram frames: what travels in one QUIC unreliable datagram between the
// launcher and a front. Pure byte work: no sockets, no clocks, no locks.
#pragma once
#include "base/common.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace tarn::frame {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t Version = 2;

inline constexpr uint8_t TypeData = 0;
inline constexpr uint8_t TypeAuth = 1;
inline constexpr uint8_t TypeKeepAlive = 2;
inline constexpr uint8_t TypeFragment = 3;
inline constexpr uint8_t TypeCount = 4;
inline constexpr uint8_t TypeTCP = 5;

inline constexpr size_t dataHdr = 4;
inline constexpr size_t fragHdr = 8;
inline constexpr size_t maxControl = 65535;

inline constexpr int64_t DefaultBudget = 1000;
// Kept beside DefaultBudget for the front's sake; nothing here consults it.
inline constexpr int64_t MaxPayload = 1100;

// Budgets below this leave too little room for a fragment's payload.
inline constexpr int64_t minBudget = 32;
// After a too-large refusal the budget never drops below this, so a retry
// chunk is at least 192 bytes.
inline constexpr int64_t minRetryBudget = 200;
inline constexpr int maxAttempts = 6;
// Index and count of a fragment are single bytes.
inline constexpr size_t maxFragments = 255;

// The first byte of every frame: the version in the high nibble, the type's
// low nibble in the low one.
constexpr uint8_t hdr(uint8_t typ) { return uint8_t(Version << 4 | (typ & 0x0f)); }

// A decoded datagram frame. Fields the type does not carry stay zero.
// Payload views the buffer given to Decode; it is valid only while that is.
struct Frame {
  uint8_t Type = 0;
  uint8_t Flow = 0;
  uint16_t SrcPort = 0;
  uint16_t MsgID = 0;
  uint8_t FragIdx = 0;
  uint8_t FragCnt = 0;
  std::span<const uint8_t> Payload;
};

inline const Error ErrShort{"frame: short buffer"};

// One data datagram: the 4-byte header and the payload in one new buffer.
Bytes EncodeData(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload);

// The datagrams that carry payload within budget bytes each: one data
// datagram when it fits, else fragments. Fails only for a payload that would
// need more than 255 fragments.
Result<std::vector<Bytes>> EncodeSized(uint8_t flow, uint16_t srcPort, uint16_t msgID,
                                       std::span<const uint8_t> payload, int64_t budget);

// Fragments of at most chunk payload bytes each (chunk below 1 counts as 1).
Result<std::vector<Bytes>> encodeFragmentsChunk(uint8_t flow, uint16_t srcPort, uint16_t msgID,
                                                std::span<const uint8_t> payload, int64_t chunk);

// What the transport answered for one datagram handed to it.
struct SendResult {
  // Above 0: refused as too large; the largest datagram payload accepted now.
  int64_t retryMax = 0;
  // Set: the datagram cannot be sent and retrying will not help.
  std::optional<Error> fatal;
};

// Hands one encoded datagram to the transport, which keeps the buffer.
using SendFn = std::function<SendResult(Bytes)>;

// Sends payload as datagrams within the shared budget, shrinking the budget
// and re-encoding whenever the transport refuses a datagram as too large.
// Gives up quietly (success) after six refused attempts, as a lost datagram
// is on any UDP path; only a fatal answer or an unencodable payload is an
// error.
Status SendPayload(uint8_t flow, uint16_t srcPort, uint16_t msgID, std::span<const uint8_t> payload,
                   std::atomic<int64_t>& budget, const SendFn& send);

// Parses one received datagram without copying: the frame's Payload views b.
Result<Frame> Decode(std::span<const uint8_t> b);

}  // namespace tarn::frame
