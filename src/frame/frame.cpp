#include "frame/frame.h"

#include <algorithm>
#include <cstring>

namespace tarn::frame {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// How a payload is cut: n pieces of chunk bytes (the last one shorter).
struct Cut {
  size_t chunk = 0;
  size_t n = 0;
};

Result<Cut> cutFragments(size_t len, int64_t chunk) {
  size_t c = chunk < 1 ? 1 : size_t(chunk);
  size_t n = len == 0 ? 1 : len / c + (len % c != 0);
  if (n > maxFragments) return fail("frame: payload needs more than 255 fragments");
  return Cut{c, n};
}

Bytes encodeFragment(uint8_t flow, uint16_t srcPort, uint16_t msgID, std::span<const uint8_t> payload,
                     Cut cut, size_t i) {
  size_t from = i * cut.chunk;
  size_t len = std::min(cut.chunk, payload.size() - from);
  Bytes out(fragHdr + len);
  out[0] = hdr(TypeFragment);
  out[1] = flow;
  put16(&out[2], msgID);
  out[4] = uint8_t(i);
  out[5] = uint8_t(cut.n);
  put16(&out[6], srcPort);
  if (len > 0) std::memcpy(out.data() + fragHdr, payload.data() + from, len);
  return out;
}

// The sized encoding as a plan, so a sender can build each datagram just
// before handing it over instead of holding the whole list.
struct Plan {
  bool single = false;
  Cut cut;
};

Result<Plan> planSized(size_t len, int64_t budget) {
  if (budget < minBudget) budget = minBudget;
  if (len + dataHdr <= uint64_t(budget)) return Plan{true, {}};
  auto cut = cutFragments(len, budget - int64_t(fragHdr));
  if (!cut) return fail(cut.error());
  return Plan{false, *cut};
}

size_t datagramCount(const Plan& p) { return p.single ? 1 : p.cut.n; }

Bytes encodePlanned(uint8_t flow, uint16_t srcPort, uint16_t msgID, std::span<const uint8_t> payload,
                    const Plan& p, size_t i) {
  if (p.single) return EncodeData(flow, srcPort, payload);
  return encodeFragment(flow, srcPort, msgID, payload, p.cut, i);
}

}  // namespace

Bytes EncodeData(uint8_t flow, uint16_t srcPort, std::span<const uint8_t> payload) {
  Bytes out(dataHdr + payload.size());
  out[0] = hdr(TypeData);
  out[1] = flow;
  put16(&out[2], srcPort);
  if (!payload.empty()) std::memcpy(out.data() + dataHdr, payload.data(), payload.size());
  return out;
}

Result<std::vector<Bytes>> encodeFragmentsChunk(uint8_t flow, uint16_t srcPort, uint16_t msgID,
                                                std::span<const uint8_t> payload, int64_t chunk) {
  auto cut = cutFragments(payload.size(), chunk);
  if (!cut) return fail(cut.error());
  std::vector<Bytes> out;
  out.reserve(cut->n);
  for (size_t i = 0; i < cut->n; ++i) out.push_back(encodeFragment(flow, srcPort, msgID, payload, *cut, i));
  return out;
}

Result<std::vector<Bytes>> EncodeSized(uint8_t flow, uint16_t srcPort, uint16_t msgID,
                                       std::span<const uint8_t> payload, int64_t budget) {
  auto plan = planSized(payload.size(), budget);
  if (!plan) return fail(plan.error());
  std::vector<Bytes> out;
  out.reserve(datagramCount(*plan));
  for (size_t i = 0; i < datagramCount(*plan); ++i)
    out.push_back(encodePlanned(flow, srcPort, msgID, payload, *plan, i));
  return out;
}

Status SendPayload(uint8_t flow, uint16_t srcPort, uint16_t msgID, std::span<const uint8_t> payload,
                   std::atomic<int64_t>& budget, const SendFn& send) {
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    int64_t b = budget.load();
    if (b < minBudget) b = DefaultBudget;
    auto plan = planSized(payload.size(), b);
    if (!plan) return fail(plan.error());
    bool refused = false;
    for (size_t i = 0; i < datagramCount(*plan); ++i) {
      SendResult r = send(encodePlanned(flow, srcPort, msgID, payload, *plan, i));
      if (r.fatal) return fail(std::move(*r.fatal));
      if (r.retryMax > 0) {
        budget.store(std::max(r.retryMax - 10, minRetryBudget));
        refused = true;
        break;
      }
    }
    if (!refused) return {};
  }
  // Six refusals: the datagram is lost, as it may be on any UDP path.
  return {};
}

Result<Frame> Decode(std::span<const uint8_t> b) {
  if (b.empty()) return fail(ErrShort);
  if (b[0] >> 4 != Version) return fail("frame: bad version");
  Frame f;
  f.Type = b[0] & 0x0f;
  switch (f.Type) {
    case TypeData:
      if (b.size() < dataHdr) return fail(ErrShort);
      f.Flow = b[1];
      f.SrcPort = get16(&b[2]);
      f.Payload = b.subspan(dataHdr);
      return f;
    case TypeAuth: f.Payload = b.subspan(1); return f;
    case TypeKeepAlive: return f;
    case TypeFragment:
      if (b.size() < fragHdr) return fail(ErrShort);
      f.Flow = b[1];
      f.MsgID = get16(&b[2]);
      f.FragIdx = b[4];
      f.FragCnt = b[5];
      f.SrcPort = get16(&b[6]);
      f.Payload = b.subspan(fragHdr);
      return f;
    default: return fail("frame: unknown type");
  }
}

}  // namespace tarn::frame
