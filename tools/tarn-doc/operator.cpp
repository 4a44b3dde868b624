// The operator's commands: new keys, signed documents and relay tokens.
// Whatever is printed is built whole first, so a refusal prints nothing.
#include <charconv>
#include <chrono>
#include <iostream>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/quote.h"
#include "commands.h"
#include "flags.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "proto/base64.h"
#include "proto/document.h"
#include "proto/table.h"
#include "signing/signing.h"

namespace tarn::doc {
namespace {

// A key's name becomes two file names in DIR: nothing that leaves DIR or
// hides the file.
bool plainName(std::string_view name) {
  // Dots inside a name are fine, so "front.v2" passes, while ".front", ".." and "a/b" do not. The
  // empty name is refused first because it would leave files called just ".seed" and ".pub".
  if (name.empty() || name.starts_with('.')) return false;
  for (char c : name) {
    // The ranges are spelled out so that the answer does not depend on the locale; bytes outside
    // ASCII match none of them and are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Upper-case digits are refused rather than folded, so a digest copied as "AB12..." must be
// lower-cased before signing.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Digits in groups separated by single dots: "7" and "1.2.10" pass; "", ".1", "1.", "1..2" and
// "1.2-rc" do not. Size and number of groups are not limited.
bool dottedVersion(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  char prev = '.';
  for (char c : v) {
    // A dot is refused straight after another dot, and any other character unless it is a digit.
    // In "1..2" the second dot finds prev already '.'.
    if (c == '.' ? prev == '.' : !(c >= '0' && c <= '9')) return false;
    prev = c;
  }
  return true;
}

// Why a document of this kind would do nothing good in a launcher, or
// nothing when it is sound. The launcher itself takes a discovery document
// without fronts or a release without a digest for its platform as no
// document at all; signing one is a mistake to catch here.
std::optional<std::string> discoveryFault(const proto::Discovery& d) {
  // A missing list and an empty one get the same refusal; the null test comes first because the
  // list is dereferenced next.
  if (!d.Fronts || d.Fronts->empty()) return "a discovery document names at least one front (\"fronts\")";
  for (const auto& f : *d.Fronts) {
    if (f.Host.empty()) return "a front without a \"host\"";
    if (f.Port < 1 || f.Port > 65535)
      return fmt::format("front {}: \"port\" {} is not a port", f.Host, f.Port);
    // A front may go without a pin, but a pin that is given must decode to exactly 32 bytes. A
    // digest written as 64 hexadecimal digits is also valid base64, yet decodes to 48 bytes, so
    // the size test is what catches it.
    if (!f.SPKIPin.empty()) {
      auto pin = proto::DecodeStdBase64(f.SPKIPin);
      if (!pin || pin->size() != 32)
        return fmt::format("front {}: \"spki_pin\" is not standard base64 of a SHA-256 digest", f.Host);
    }
  }
  return std::nullopt;
}

// Only a missing list is a fault here. A list that is present but empty passes, unlike the fronts
// and downloads of the other two kinds.
std::optional<std::string> accessFault(const proto::Access& a) {
  if (!a.Servers) return "an access document grants servers (\"servers\")";
  return std::nullopt;
}

std::optional<std::string> releaseFault(const proto::Release& r) {
  if (!dottedVersion(r.Version)) return "a release manifest has a \"version\" of dotted numbers";
  if (!r.URLs || r.URLs->empty()) return "a release manifest names its downloads (\"urls\")";
  for (const auto& [platform, url] : *r.URLs) {
    if (url.empty()) return fmt::format("{}: an empty download address", quote(platform));
    // Without a digest table this is a value-initialised iterator that must not be compared or
    // dereferenced. The next condition tests r.SHA256 first and stops there, so keep that order. A
    // missing table, a missing platform and a malformed digest all end in the same message.
    auto digest = r.SHA256 ? r.SHA256->find(platform) : std::map<std::string, std::string>::const_iterator();
    if (!r.SHA256 || digest == r.SHA256->end() || !lowerHex64(digest->second))
      return fmt::format("{}: \"sha256\" needs the download's SHA-256 in 64 lower-case hexadecimal digits",
                         quote(platform));
  }
  return std::nullopt;
}

// The document read as kind, refused or signed.
std::expected<std::string, std::string> signedDocument(std::string_view kind, std::string_view input,
                                                       const signing::Seed& seed) {
  // Generic because each kind is a type of its own. What gets signed is the signingInput() of the
  // parsed document, not the bytes the operator supplied. The fault is worked out by the caller
  // before this runs, so a faulty document never reaches the signature.
  auto finish = [&](const auto& doc,
                    const std::optional<std::string>& fault) -> std::expected<std::string, std::string> {
    if (fault) return std::unexpected(fmt::format("not a {} document to sign: {}", kind, *fault));
    return signing::signDocument(doc.signingInput(), seed) + "\n";
  };
  auto unreadable = [&](const Error& e) {
    return std::unexpected(fmt::format("not a {} document: {}", kind, e.text));
  };
  if (kind == "discovery") {
    auto d = proto::ReadDiscovery(input);
    if (!d) return unreadable(d.error());
    return finish(*d, discoveryFault(*d));
  }
  if (kind == "access") {
    auto a = proto::ReadAccess(input);
    if (!a) return unreadable(a.error());
    return finish(*a, accessFault(*a));
  }
  // Whatever is neither discovery nor access is read as a release. That relies on sign() having
  // refused unknown kinds, so a new kind needs a branch here as well as a name there.
  auto r = proto::ReadRelease(input);
  if (!r) return unreadable(r.error());
  return finish(*r, releaseFault(*r));
}

// The whole text must be the number: in "60s" from_chars stops at the 's', short of the end, and
// the result is nullopt. Empty text, a leading '+' or space, and values beyond int64_t fail too.
// "-5" does parse, so callers check the sign themselves.
std::optional<int64_t> wholeNumber(std::string_view s) {
  int64_t n = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), n);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// The checks and the key material come before the first write, so a bad name or a failed key
// generation leaves the disk untouched. The public key is printed only once both files are
// written.
int keygen(const std::vector<std::string>& args) {
  auto flags = parseFlags(args, {}, {});
  if (!flags) return usageError(flags.error());
  if (flags->help) return usage();
  if (flags->plain.size() != 2) return usageError("keygen takes a folder and a name");
  const std::string& dir = flags->plain[0];
  const std::string& name = flags->plain[1];
  if (!plainName(name)) return usageError(fmt::format("key name {} is not a plain file name", quote(name)));

  const std::string seedPath = platform::joinPath(dir, name + ".seed");
  const std::string pubPath = platform::joinPath(dir, name + ".pub");
  // Both names are checked before a key is made, so a leftover .pub without its seed stops the
  // command as well.
  for (const auto& p : {seedPath, pubPath})
    if (platform::fileExists(p)) return refuse(fmt::format("{} exists: a key is never overwritten", p));
  auto seed = signing::newSeed();
  if (!seed) return refuse(seed.error().text);
  const std::string pub = proto::EncodeStdBase64(std::span<const uint8_t>(signing::publicKey(*seed)));

  if (auto st = platform::makePrivateDirs(dir); !st) return refuse(st.error().text);
  // The seed goes before the public key: a failure here returns before a .pub has been written.
  if (auto st =
          platform::writeSecretFile(seedPath, proto::EncodeStdBase64(std::span<const uint8_t>(*seed)) + "\n");
      !st)
    return refuse(st.error().text);
  if (auto st = platform::writeFileAtomic(pubPath, pub + "\n", platform::FileMode::readable); !st) {
    (void)platform::removePath(seedPath);  // no seed without its public half
    return refuse(st.error().text);
  }
  std::cout << pub << "\n";
  return 0;
}

// Mistakes on the command line are reported through usageError before a file is opened; from the
// key file onwards, failures go through refuse.
int sign(const std::vector<std::string>& args) {
  auto flags = parseFlags(args, {"kind", "key"}, {});
  if (!flags) return usageError(flags.error());
  if (flags->help) return usage();
  auto kind = flags->values.find("kind");
  if (kind == flags->values.end()) return usageError("sign needs -kind");
  if (kind->second != "discovery" && kind->second != "access" && kind->second != "release")
    return usageError(
        fmt::format("sign: unknown kind {} (discovery, access or release)", quote(kind->second)));
  auto keyFile = flags->values.find("key");
  if (keyFile == flags->values.end()) return usageError("sign needs -key SEEDFILE");
  if (flags->plain.size() != 1) return usageError("sign takes one input (a file, or - for standard input)");

  // keygen writes both halves as a line of base64, so the ending of the name is what tells them
  // apart here, before the file is opened.
  if (keyFile->second.ends_with(".pub"))
    return refuse(fmt::format("{} is a public key: sign with the private seed", keyFile->second));
  auto seed = signing::readSeedFile(keyFile->second);
  if (!seed) return refuse(seed.error().text);
  auto input = readInput(flags->plain[0]);
  if (!input)
    return refuse(
        fmt::format("cannot read {}", flags->plain[0] == "-" ? "standard input" : quote(flags->plain[0])));
  auto doc = signedDocument(kind->second, *input, *seed);
  if (!doc) return refuse(doc.error());
  // signedDocument has already ended the text with a newline, so none is added.
  std::cout << *doc;
  return 0;
}

int mint(const std::vector<std::string>& args) {
  auto flags = parseFlags(args, {"key", "sid", "ttl"}, {});
  if (!flags) return usageError(flags.error());
  if (flags->help) return usage();
  // This loop is also what lets the at() calls below run without throwing.
  for (const char* name : {"key", "sid", "ttl"})
    if (!flags->values.contains(name)) return usageError(fmt::format("mint needs -{}", name));
  if (!flags->plain.empty()) return usageError("mint takes no other arguments");
  const std::string& sid = flags->values.at("sid");
  if (sid.empty()) return usageError("-sid is empty");
  // Read once and used for both times in the token, so they lie exactly ttl seconds apart.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto ttl = wholeNumber(flags->values.at("ttl"));
  // Written as a subtraction because now + ttl could overflow, which is undefined for signed
  // integers. With now at 1700000000, a ttl of 3600 gives 1700003600; "0" and "-5" parse but are
  // refused here, and "1h" does not parse at all.
  if (!ttl || *ttl <= 0 || *ttl > std::numeric_limits<int64_t>::max() - now)
    return usageError(
        fmt::format("-ttl {} is not a positive number of seconds", quote(flags->values.at("ttl"))));

  auto seed = signing::readSeedFile(flags->values.at("key"));
  if (!seed) return refuse(seed.error().text);
  std::cout << signing::mintToken(sid, now, now + *ttl, *seed) << "\n";
  return 0;
}

}  // namespace tarn::doc
