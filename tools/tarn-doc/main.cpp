// tarn-doc: the operator's tool for what the launcher trusts. It checks what
// the launcher will make of a signed document or a relay token (whether it
// reads, the exact bytes its signature must cover, whether it verifies with
// a given key), and it makes keys, signed documents and relay tokens.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <fmt/format.h>

#include "base/quote.h"
#include "commands.h"
#include "flags.h"
#include "proto/base64.h"
#include "proto/document.h"
#include "token/token.h"

namespace tarn::doc {
namespace {

constexpr std::string_view usageText =
    R"(usage: tarn-doc -kind discovery|access|release|token [-pub KEY] [-signing-input] [-now SECONDS] FILE|-
       tarn-doc keygen DIR NAME
       tarn-doc sign -kind discovery|access|release -key SEEDFILE FILE|-
       tarn-doc mint -key SEEDFILE -sid SID -ttl SECONDS

Reads a discovery document, DEV access document, release manifest or relay
token from FILE ("-" for standard input) the way the launcher reads it.

  -kind KIND       what the input is: discovery, access, release or token
  -pub KEY         verify with this Ed25519 key (standard base64 of 32 bytes);
                   required for tokens
  -signing-input   print the bytes the signature covers, in standard base64
                   (for a token: its payload part)
  -now SECONDS     check a token at this time, Unix seconds (default: now)

A token is read without the white space around it. Exit status: 0 it
verifies (without -pub: it reads), 1 it does not verify or does not read,
2 bad usage.

keygen makes a new Ed25519 key: its private seed in DIR/NAME.seed, created
new (an existing key is never overwritten) and readable by you alone, and
its public key in DIR/NAME.pub and on standard output, both in standard
base64. Keep the seed offline.

sign prints the document read from FILE with "sig" set to its signature by
the key whose seed is in SEEDFILE, in the canonical form the signature
covers (members the launcher does not read are left out): exactly what the
launcher verifies. A document that is not a sound one of that kind, or a
SEEDFILE that holds no key, is refused and nothing is printed (status 1).

mint prints a relay token for the player SID, valid for SECONDS from now,
signed by the key whose seed is in SEEDFILE (the token key).
)";

enum class Kind { discovery, access, release, token };

// Once parseArgs succeeds, pub is set whenever kind is token, and now is set only for a token. The
// code after it relies on the first of these when it dereferences the key.
struct Options {
  Kind kind{};
  std::optional<std::string> pub;
  bool signingInput = false;
  std::optional<int64_t> now;
  std::string file;
};

// The options of a check; the exit status on bad usage, nothing when good.
std::optional<int> parseArgs(const std::vector<std::string>& args, Options& o) {
  auto flags = parseFlags(args, {"kind", "pub", "now"}, {"signing-input"});
  if (!flags) return usageError(flags.error());
  // Help is answered before the required options are checked, so -h alone prints the usage. Its
  // status 0 still counts as a returned status, which makes the caller stop without reading input.
  if (flags->help) return usage();
  o.signingInput = flags->switches.contains("signing-input");
  auto kind = flags->values.find("kind");
  if (kind == flags->values.end()) return usageError("-kind is required");
  if (kind->second == "discovery") {
    o.kind = Kind::discovery;
  } else if (kind->second == "access") {
    o.kind = Kind::access;
  } else if (kind->second == "release") {
    o.kind = Kind::release;
  } else if (kind->second == "token") {
    o.kind = Kind::token;
  } else {
    return usageError(fmt::format("unknown kind {}", tarn::quote(kind->second)));
  }
  if (auto pub = flags->values.find("pub"); pub != flags->values.end()) o.pub = pub->second;
  if (auto now = flags->values.find("now"); now != flags->values.end()) {
    int64_t n = 0;
    const std::string& v = now->second;
    auto res = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character it cannot use and still reports success, so "12x"
    // would pass as 12 without the pointer test. An empty value or one too large for int64_t fails
    // through ec instead.
    if (res.ec != std::errc() || res.ptr != v.data() + v.size()) {
      return usageError(fmt::format("-now {} is not a number of seconds", tarn::quote(v)));
    }
    o.now = n;
  }
  if (flags->plain.size() > 1) return usageError("more than one input given");
  if (flags->plain.empty()) return usageError("no input given (a file, or - for standard input)");
  o.file = flags->plain[0];
  // These last two checks pair options with the kind, so they work whatever order the options were
  // given in.
  if (o.kind == Kind::token && !o.pub) return usageError("a token is checked with a key: give -pub");
  if (o.kind != Kind::token && o.now) return usageError("-now applies to tokens only");
  return std::nullopt;
}

}  // namespace

int usageError(std::string_view why) {
  std::cerr << "tarn-doc: " << why << "\n\n" << usageText;
  return 2;
}

int usage() {
  std::cout << usageText;
  return 0;
}

int refuse(std::string_view why) {
  std::cerr << "tarn-doc: " << why << "\n";
  return 1;
}

std::optional<std::string> readInput(const std::string& file) {
  std::ostringstream ss;
  if (file == "-") {
#ifdef _WIN32
    // Text mode on Windows would turn CR LF into LF, changing the bytes before a signature over
    // them is checked.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    // Empty input is not a failure here: inserting nothing sets failbit on ss, not bad on
    // std::cin, and the result is an empty string.
    ss << std::cin.rdbuf();
    if (std::cin.bad()) return std::nullopt;
    return ss.str();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// The result is a view into the caller's text, which must outlive it. Blank text shrinks to an
// empty view.
std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

int checkToken(const Options& o, std::string_view input, const tarn::proto::Bytes& key) {
  std::string_view tok = trimmed(input);
  if (o.signingInput) {
    // For "abc.def" this encodes "abc". With no dot, find gives npos and substr keeps the whole
    // text. It is printed before verification, so a token that fails still shows it.
    std::cout << "signing input: " << tarn::proto::EncodeStdBase64(tok.substr(0, tok.find('.'))) << "\n";
  }
  // A given -now replaces the clock, so a token can be checked as of a past or future moment with
  // a repeatable answer.
  auto now = o.now ? std::chrono::system_clock::time_point(std::chrono::seconds(*o.now))
                   : std::chrono::system_clock::now();
  auto claims = tarn::token::Verify(key, tok, now);
  if (!claims) {
    std::cout << "verifies: no\n" << claims.error().text << "\n";
    return 1;
  }
  std::cout << "verifies: yes\n"
            << "sid: " << tarn::quote(claims->SID) << "\n"
            << "iat: " << claims->Iat << "\n"
            << "exp: " << claims->Exp << "\n";
  return 0;
}

// One path serves the three document kinds: the read result arrives already parsed, and verify
// hides that the kinds name their checking methods differently. Doc needs only a signingInput
// method besides.
template <class Doc, class VerifyFn>
int checkDocument(const Options& o, tarn::Result<Doc> doc, const std::optional<tarn::proto::Bytes>& key,
                  VerifyFn verify) {
  // Verdicts, including the reason for a failed read, go to standard output; standard error is
  // left for bad usage and unreadable input.
  if (!doc) {
    std::cout << "reads: no\n" << doc.error().text << "\n";
    return 1;
  }
  std::cout << "reads: yes\n";
  if (o.signingInput)
    std::cout << "signing input: " << tarn::proto::EncodeStdBase64(doc->signingInput()) << "\n";
  // Without a key, reading is the whole test, so a document that parses ends with status 0 and no
  // "verifies" line.
  if (!key) return 0;
  bool ok = verify(*doc, *key);
  std::cout << "verifies: " << (ok ? "yes" : "no") << "\n";
  return ok ? 0 : 1;
}

}  // namespace

// Parses the options, decodes the key, reads the input, then hands both to the checker for the
// kind. Each stage returns its own exit status on failure, so later ones can assume the earlier
// results exist.
int check(const std::vector<std::string>& args) {
  Options o;
  if (auto status = parseArgs(args, o)) return *status;

  std::optional<tarn::proto::Bytes> key;
  if (o.pub) {
    // Decoding the key before the input is read means a malformed -pub is reported as bad usage
    // without waiting on standard input. Only the base64 form is tested here, not the key's
    // length.
    key = tarn::proto::DecodeStdBase64(*o.pub);
    if (!key) return usageError("-pub is not standard base64");
  }
  auto input = readInput(o.file);
  if (!input) {
    std::cerr << "tarn-doc: cannot read " << (o.file == "-" ? "standard input" : tarn::quote(o.file)) << "\n";
    return 1;
  }

  using namespace tarn::proto;
  switch (o.kind) {
    case Kind::discovery:
      return checkDocument(o, ReadDiscovery(*input), key,
                           [](const Discovery& d, const Bytes& k) { return d.Verify(k); });
    case Kind::access:
      return checkDocument(o, ReadAccess(*input), key,
                           [](const Access& a, const Bytes& k) { return a.VerifySig(k); });
    case Kind::release:
      return checkDocument(o, ReadRelease(*input), key,
                           [](const Release& r, const Bytes& k) { return r.Verify(k); });
    // Dereferencing key relies on parseArgs having refused a token without -pub, and on the
    // decoding above having returned early on failure.
    case Kind::token: return checkToken(o, *input, *key);
  }
  // Every Kind returns from the switch; this line covers a value outside the enumerators, which
  // the language allows an enum to hold.
  return 2;
}

}  // namespace tarn::doc

int main(int argc, char** argv) {
  using namespace tarn::doc;
  std::vector<std::string> args(argv + 1, argv + argc);
  // A command name counts only as the first argument. In "-kind access sign", the word sign is the
  // input file's name.
  if (!args.empty()) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "keygen") return keygen(rest);
    if (args[0] == "sign") return sign(rest);
    if (args[0] == "mint") return mint(rest);
  }
  // Anything else is a check, with all arguments passed on. With none at all, parseArgs complains
  // that -kind is required and the status is 2.
  return check(args);
}
