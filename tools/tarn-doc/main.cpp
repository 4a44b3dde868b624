// tarn-doc: the operator's check of what the launcher will make of a signed
// document or a relay token: whether it reads, the exact bytes its signature
// must cover, and whether it verifies with a given key.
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
#include "proto/base64.h"
#include "proto/document.h"
#include "token/token.h"

namespace {

constexpr std::string_view usageText =
    R"(usage: tarn-doc -kind discovery|access|release|token [-pub KEY] [-signing-input] [-now SECONDS] FILE|-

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
)";

enum class Kind { discovery, access, release, token };

struct Options {
  Kind kind{};
  std::optional<std::string> pub;
  bool signingInput = false;
  std::optional<int64_t> now;
  std::string file;
};

int usageError(std::string_view why) {
  std::cerr << "tarn-doc: " << why << "\n\n" << usageText;
  return 2;
}

// Parses Go-style options: -name value, -name=value, with one or two dashes.
// Returns the exit status on bad usage, nothing when the options are good.
std::optional<int> parseArgs(const std::vector<std::string>& args, Options& o) {
  bool haveKind = false, haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-" || !a.starts_with("-")) {
      if (haveFile) return usageError("more than one input given");
      o.file = a;
      haveFile = true;
      continue;
    }
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto takeValue = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (name == "h" || name == "help") {
      std::cout << usageText;
      return 0;
    }
    if (name == "signing-input") {
      if (value) return usageError("-signing-input takes no value");
      o.signingInput = true;
    } else if (name == "kind") {
      auto v = takeValue();
      if (!v) return usageError("-kind needs a value");
      if (*v == "discovery") {
        o.kind = Kind::discovery;
      } else if (*v == "access") {
        o.kind = Kind::access;
      } else if (*v == "release") {
        o.kind = Kind::release;
      } else if (*v == "token") {
        o.kind = Kind::token;
      } else {
        return usageError(fmt::format("unknown kind {}", tarn::quote(*v)));
      }
      haveKind = true;
    } else if (name == "pub") {
      auto v = takeValue();
      if (!v) return usageError("-pub needs a value");
      o.pub = *v;
    } else if (name == "now") {
      auto v = takeValue();
      if (!v) return usageError("-now needs a value");
      int64_t n = 0;
      auto res = std::from_chars(v->data(), v->data() + v->size(), n);
      if (res.ec != std::errc() || res.ptr != v->data() + v->size()) {
        return usageError(fmt::format("-now {} is not a number of seconds", tarn::quote(*v)));
      }
      o.now = n;
    } else {
      return usageError(fmt::format("unknown option {}", tarn::quote(a)));
    }
  }
  if (!haveKind) return usageError("-kind is required");
  if (!haveFile) return usageError("no input given (a file, or - for standard input)");
  if (o.kind == Kind::token && !o.pub) return usageError("a token is checked with a key: give -pub");
  if (o.kind != Kind::token && o.now) return usageError("-now applies to tokens only");
  return std::nullopt;
}

std::optional<std::string> readInput(const std::string& file) {
  std::ostringstream ss;
  if (file == "-") {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    ss << std::cin.rdbuf();
    if (std::cin.bad()) return std::nullopt;
    return ss.str();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

int checkToken(const Options& o, std::string_view input, const tarn::proto::Bytes& key) {
  std::string_view tok = trimmed(input);
  if (o.signingInput) {
    std::cout << "signing input: " << tarn::proto::EncodeStdBase64(tok.substr(0, tok.find('.'))) << "\n";
  }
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

template <class Doc, class VerifyFn>
int checkDocument(const Options& o, tarn::Result<Doc> doc, const std::optional<tarn::proto::Bytes>& key,
                  VerifyFn verify) {
  if (!doc) {
    std::cout << "reads: no\n" << doc.error().text << "\n";
    return 1;
  }
  std::cout << "reads: yes\n";
  if (o.signingInput)
    std::cout << "signing input: " << tarn::proto::EncodeStdBase64(doc->signingInput()) << "\n";
  if (!key) return 0;
  bool ok = verify(*doc, *key);
  std::cout << "verifies: " << (ok ? "yes" : "no") << "\n";
  return ok ? 0 : 1;
}

int run(const std::vector<std::string>& args) {
  Options o;
  if (auto status = parseArgs(args, o)) return *status;

  std::optional<tarn::proto::Bytes> key;
  if (o.pub) {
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
    case Kind::token: return checkToken(o, *input, *key);
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
