/*
 * Checks small helpers for text and logging: quoting for messages, errors with a context in front,
 * splitting and joining host and port, comparison without regard to letter case, and log lines.
 * The text helpers are run over tables of input and expected result and share no state. The log
 * format test redirects the process-wide output to a temporary file, reads it back and then
 * matches it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>

#include "base/ascii.h"
#include "base/error.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/quote.h"

namespace tarn {
namespace {

TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"prod1", R"("prod1")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Error, WrapKeepsKindAndCode) {
  // wrap puts the context and ": " before the text and hands the kind on, so a caller can still
  // tell a deadline after wrapping.
  Error cause{"timeout", ErrKind::deadline, 0};
  Error e = wrap("discovery", cause);
  EXPECT_EQ(e.text, "discovery: timeout");
  EXPECT_TRUE(e.is(ErrKind::deadline));
}

// The callers differ in what they accept beyond this split, and check it
// themselves: the dial wants a host and a port of 1 to 65535, the knock a
// port, /connect no bracket but around the host, the panel's listener an IP
// address (and it alone takes an IPv6 host without brackets).
TEST(HostPort, SplitsAtTheLastColon) {
  // "::1:80" splits at its last colon into "::1" and "80", but with reject the colons left in the
  // host make it fail. Brackets settle that in either mode and are dropped from the host, with
  // bracketed recording them. The port isn't checked: "host:" and "host:x" both split.
  struct Case {
    std::string_view addr;
    BareColons bare;
    std::optional<HostPort> want;
  } cases[] = {
      {"1.2.3.4:7707", BareColons::reject, HostPort{"1.2.3.4", "7707", false}},
      {"relay.example.org:8443", BareColons::reject, HostPort{"relay.example.org", "8443", false}},
      {"[::1]:80", BareColons::reject, HostPort{"::1", "80", true}},
      {"[fe80::1%eth0]:80", BareColons::reject, HostPort{"fe80::1%eth0", "80", true}},
      {":80", BareColons::reject, HostPort{"", "80", false}},
      {"[]:80", BareColons::reject, HostPort{"", "80", true}},
      {"host:", BareColons::reject, HostPort{"host", "", false}},
      {"host:x", BareColons::reject, HostPort{"host", "x", false}},
      {"[a]b]:1", BareColons::reject, HostPort{"a]b", "1", true}},
      {"a]:1", BareColons::reject, HostPort{"a]", "1", false}},
      {"::1:80", BareColons::reject, std::nullopt},
      {"::1:80", BareColons::accept, HostPort{"::1", "80", false}},
      {"[::1]:80", BareColons::accept, HostPort{"::1", "80", true}},
      {"[::1:80", BareColons::reject, std::nullopt},
      {"[::1:80", BareColons::accept, std::nullopt},
      {"[:80", BareColons::reject, std::nullopt},
      {"[::1]", BareColons::reject, std::nullopt},
      {"[::1]:80:90", BareColons::reject, std::nullopt},
      {"no-port", BareColons::reject, std::nullopt},
      {"", BareColons::accept, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.addr, c.bare);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.addr;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.addr;
    EXPECT_EQ(got->port, c.want->port) << c.addr;
    EXPECT_EQ(got->bracketed, c.want->bracketed) << c.addr;
  }
}

// A host with a colon gets brackets, so that "::1" and "80" can be told apart again; the empty
// host survives the round trip too.
TEST(HostPort, JoinBracketsIPv6AndSplitsBack) {
  struct Case {
    std::string_view host, port, want;
  } cases[] = {
      {"1.2.3.4", "7707", "1.2.3.4:7707"},
      {"localhost", "7779", "localhost:7779"},
      {"::1", "80", "[::1]:80"},
      {"2001:db8::7", "27015", "[2001:db8::7]:27015"},
      {"", "80", ":80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinHostPort(c.host, c.port), c.want);
    auto back = splitHostPort(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, c.port);
  }
}

TEST(Ascii, EqualButForTheCaseOfLetters) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"https", "https", true},
      {"HTTPS", "https", true},
      {"LocalHost", "localhost", true},
      {"100-Continue", "100-continue", true},
      {"", "", true},
      {"http", "https", false},
      {"https", "http", false},
      {"cross_site", "cross-site", false},
      {"@", "`", false},  // differ by the case bit, but are no letters
      {"[", "{", false},
      {"caf\xc3\x89", "caf\xc3\xa9", false},  // only ASCII letters fold
      {"\xc9", "\xe9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequalsAscii(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(iequalsAscii(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Log, LineFormatAddsStampAndOneLineFeed) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  setLogOutput(f);
  logLine("launcher: one");
  // This text already ends in a line feed and the one before doesn't; both must come out with
  // exactly one.
  logf("tunnel: {} -> {}\n", "a", 7);
  // The log must let go of the file before it is closed below.
  setLogOutput(nullptr);
  std::rewind(f);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} launcher: one\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tunnel: a -> 7\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Log, FatalWritesThenExitsWithStatusOne) {
  // The call runs in a child process, as it would otherwise end the test program; the last
  // argument is matched against the child's standard error.
  EXPECT_EXIT(fatalf("launcher: {}", "boom"), testing::ExitedWithCode(1), "launcher: boom");
}

}  // namespace
}  // namespace tarn
