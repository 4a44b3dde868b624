// The signed documents over arbitrary bodies: each body is read as a
// discovery document, an access document and a release manifest, as the
// launcher reads what the portal serves, and whatever reads is checked the
// way the launcher then uses it:
//
// - the canonical text the signature covers reads back to the same record
//   and the same text (signing and checking can never disagree on it);
// - verifying never crashes, with the vectors' key or a key of the wrong size;
// - the record signed over its canonical text by a key of our own verifies,
//   also when the signed document is written out and read back as served,
//   and no longer does once one bit of the signature or the key changes;
// - a discovery document's rows go through the table checks and its fronts
//   sort as the discovery source sorts them; version texts compare
//   consistently.
#include "base/common.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "support.h"
#include "proto/base64.h"
#include "proto/document.h"
#include "proto/table.h"
#include "token/access.h"

using namespace tarn;

namespace {

using fuzz::kVectorsKey;

const fuzz::Signer& signer() {
  static const fuzz::Signer s(0x5a, 7);
  return s;
}

// A document's "sig": standard base64.
std::string sign(const fuzz::Signer& s, std::string_view msg) {
  auto sig = s.signature(msg);
  return proto::EncodeStdBase64(std::span<const uint8_t>(sig));
}

const proto::Bytes& vectorsKey() {
  static const proto::Bytes k = *proto::DecodeStdBase64(kVectorsKey);
  return k;
}

// The document as the portal serves it: the canonical text with the
// signature in place of the empty "sig" it ends with.
std::string served(const std::string& canonical, const std::string& sig) {
  constexpr std::string_view tail = R"("sig":""})";
  FUZZ_CHECK(canonical.ends_with(tail));
  return canonical.substr(0, canonical.size() - tail.size()) + R"("sig":")" + sig + "\"}";
}

// What every document kind has in common. read is the kind's reader, verify
// its check.
template <class Doc, class Read, class Verify>
void checkSigned(const Doc& doc, Read read, Verify verify) {
  const std::string canonical = doc.signingInput();
  auto again = read(canonical);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Sig.empty());
  FUZZ_CHECK(again->signingInput() == canonical);

  (void)verify(doc, std::span<const uint8_t>(vectorsKey()));
  FUZZ_CHECK(!verify(doc, std::span<const uint8_t>(vectorsKey()).first(31)));

  const auto& s = signer();
  Doc signedDoc = doc;
  signedDoc.Sig = sign(s, canonical);
  FUZZ_CHECK(verify(signedDoc, std::span<const uint8_t>(s.pub)));

  auto fromWire = read(served(canonical, signedDoc.Sig));
  FUZZ_CHECK(fromWire.has_value());
  FUZZ_CHECK(fromWire->signingInput() == canonical);
  FUZZ_CHECK(verify(*fromWire, std::span<const uint8_t>(s.pub)));

  // One bit off anywhere in the signature's bytes or the key fails.
  auto raw = *proto::DecodeStdBase64(signedDoc.Sig);
  size_t bit = canonical.size() % (raw.size() * 8);
  raw[bit / 8] ^= uint8_t(1u << (bit % 8));
  Doc tampered = doc;
  tampered.Sig = proto::EncodeStdBase64(std::span<const uint8_t>(raw));
  FUZZ_CHECK(!verify(tampered, std::span<const uint8_t>(s.pub)));
  auto otherKey = s.pub;
  otherKey[canonical.size() % otherKey.size()] ^= 0x01;
  FUZZ_CHECK(!verify(signedDoc, std::span<const uint8_t>(otherKey)));
}

void checkVersions(std::string_view a, std::string_view b) {
  FUZZ_CHECK(!(proto::VersionLess(a, b) && proto::VersionLess(b, a)));
  FUZZ_CHECK(!proto::VersionLess(a, a));
}

void checkDiscovery(std::string_view body) {
  auto d = proto::ReadDiscovery(body);
  if (!d) return;
  checkSigned(*d, proto::ReadDiscovery,
              [](const proto::Discovery& x, std::span<const uint8_t> k) { return x.Verify(k); });
  checkVersions(d->MinClient, "1.2.17");

  if (d->Servers) {
    // A document's rows must extend the built-in table; rows that do always
    // map onto flow ids.
    if (proto::ValidateExtension(proto::Table, *d->Servers)) {
      auto m = proto::BuildFlowMap(*d->Servers);
      FUZZ_CHECK(m.has_value());
      FUZZ_CHECK(size_t(m->NumFlows()) == 3 * d->Servers->size());
    }
  }
  if (d->Fronts) {
    auto fronts = *d->Fronts;
    std::stable_sort(fronts.begin(), fronts.end(),
                     [](const proto::Front& a, const proto::Front& b) { return a.Weight > b.Weight; });
    for (const auto& f : fronts) {
      if (f.SPKIPin.empty()) continue;
      auto pin = proto::DecodeStdBase64(f.SPKIPin);
      if (pin) FUZZ_CHECK(proto::EncodeStdBase64(std::span<const uint8_t>(*pin)) == f.SPKIPin);
    }
  }
}

void checkAccess(std::string_view body) {
  auto a = proto::ReadAccess(body);
  if (!a) return;
  checkSigned(*a, proto::ReadAccess,
              [](const proto::Access& x, std::span<const uint8_t> k) { return x.VerifySig(k); });
  // The identities as the access checker keeps them.
  if (!a->Servers) return;
  for (const auto& [key, ids] : *a->Servers) {
    if (!ids) continue;
    for (const auto& id : *ids) {
      std::string_view t = token::TrimSpace(id);
      FUZZ_CHECK(t.empty() || (t.data() >= id.data() && t.data() + t.size() <= id.data() + id.size()));
      FUZZ_CHECK(token::TrimSpace(t) == t);
    }
  }
}

void checkRelease(std::string_view body) {
  auto r = proto::ReadRelease(body);
  if (!r) return;
  checkSigned(*r, proto::ReadRelease,
              [](const proto::Release& x, std::span<const uint8_t> k) { return x.Verify(k); });
  checkVersions(r->Version, "1.2.17");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::checkText(data, size, checkDiscovery, checkAccess, checkRelease);
}
