// The documents the community signs with Ed25519: the discovery document,
// the DEV access document and the release manifest. Each carries in "sig" the
// signature of its own canonical serialisation with "sig" emptied, so the
// signing input here must match the signing service byte for byte.
//
// Reading keeps what the signature covers: lists and maps are optional so that
// an absent (or null) member, written null, stays distinct from an empty one,
// written [] or {}; unknown members are dropped and so are not covered.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/table.h"

namespace tarn::proto {

struct Front {
  std::string Host;     // host name or IP address; IPv6 without brackets
  int64_t Port = 0;     // the front's relay port
  std::string SPKIPin;  // standard base64 SHA-256 of the certificate's SPKI; empty: no pin
  int64_t Weight = 0;   // higher weights are tried first
};

struct Discovery {
  std::optional<std::vector<Front>> Fronts;
  std::optional<std::vector<Server>> Servers;
  std::string MinClient;
  std::string Sig;

  bool Verify(std::span<const uint8_t> key) const;
  std::string signingInput() const;
};

struct Access {
  // Server name or role key to the identities granted it.
  std::optional<std::map<std::string, std::optional<std::vector<std::string>>>> Servers;
  int64_t Iat = 0;
  std::string Sig;

  bool VerifySig(std::span<const uint8_t> key) const;
  std::string signingInput() const;
};

struct Release {
  std::string Version;
  std::optional<std::map<std::string, std::string>> URLs;    // platform key to download address
  std::optional<std::map<std::string, std::string>> SHA256;  // platform key to hex digest
  std::string Notes;
  std::string Sig;

  bool Verify(std::span<const uint8_t> key) const;
  std::string signingInput() const;
};

// Reading a received body. A body that is just null reads as an empty record.
Result<Discovery> ReadDiscovery(std::string_view body);
Result<Access> ReadAccess(std::string_view body);
Result<Release> ReadRelease(std::string_view body);

// Whether sigB64 (standard base64, padded) is a valid Ed25519 signature of msg
// by the 32-byte key. Any failure is simply false.
bool VerifySignature(std::span<const uint8_t> key, std::string_view sigB64, std::string_view msg);

}  // namespace tarn::proto
