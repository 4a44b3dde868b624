#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "base/error.h"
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
  Error cause{"timeout", ErrKind::deadline, 0};
  Error e = wrap("discovery", cause);
  EXPECT_EQ(e.text, "discovery: timeout");
  EXPECT_TRUE(e.is(ErrKind::deadline));
}

TEST(Log, LineFormatAddsStampAndOneLineFeed) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  setLogOutput(f);
  logLine("launcher: one");
  logf("tunnel: {} -> {}\n", "a", 7);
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
  EXPECT_EXIT(fatalf("launcher: {}", "boom"), testing::ExitedWithCode(1), "launcher: boom");
}

}  // namespace
}  // namespace tarn
