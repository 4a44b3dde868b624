/*
 * Checks the bytes Pack builds from a token and a time, against the knock vectors in frames.json
 * and against sizes and strings spelled out here, after turning them into text or hex so that a
 * failure is readable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "knock/knock.h"
#include "support/build_paths.h"

namespace tarn::knock {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

TEST(Knock, MatchesVectors) {
  std::ifstream in(std::string(tarn::build::vectorsDir()) + "/frames.json");
  ASSERT_TRUE(in) << "frames.json not found";
  auto doc = nlohmann::json::parse(in);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(doc.at("knock").empty());
  for (const auto& c : doc.at("knock")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto got = Pack(c.at("token").get<std::string>(),
                    system_clock::time_point(seconds(c.at("now_unix").get<int64_t>())));
    EXPECT_EQ(text(got), c.at("text").get<std::string>());
    EXPECT_EQ(hex(got), c.at("hex").get<std::string>());
  }
}

TEST(Knock, LayoutAndWholeSeconds) {
  // Magic, space, token, space, ten digits: 7 + 3 + 1 + 10 bytes.
  auto at = system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(999);
  // The extra 999 ms must be cut off, not rounded up to 1700000001.
  auto got = Pack("abc", at);
  EXPECT_EQ(got.size(), 21u);
  EXPECT_EQ(text(got), "TARNK1 abc 1700000000");
  // An empty token leaves both spaces in place, and the seconds are not padded: 7 stays one digit.
  EXPECT_EQ(text(Pack("", system_clock::time_point(seconds(7)))), "TARNK1  7");
}

}  // namespace
}  // namespace tarn::knock
