// The JSON reader over arbitrary bytes, and every unsigned document read
// through it (the status feed, the links feed, token claims):
//
// - it accepts exactly what nlohmann/json accepts, except where it differs on
//   purpose: bytes that are not UTF-8 and lone surrogate escapes (read as
//   U+FFFD, nlohmann refuses them), numbers beyond a double's range (only
//   their syntax matters here), a byte order mark (refused, nlohmann skips
//   it) and a NUL byte (nlohmann stops reading at one);
// - a top-level text or integer reads as nlohmann reads it, a text is always
//   valid UTF-8 and writes back through our writer to itself;
// - the feed readers never crash, answer errors under their own prefix, and
//   keep only rows their rules allow.
#include "base/common.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "check.h"
#include "support.h"
#include "links/feed.h"
#include "links/links.h"
#include "proto/json_read.h"
#include "proto/json_write.h"
#include "proto/table.h"
#include "status/feed.h"
#include "token/token.h"

using namespace tarn;

namespace {

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.ok) return false;
    i += r.len;
  }
  return true;
}

// Whether s may hold a \uD800-\uDFFF escape (counting some that are not
// escapes at all: enough to excuse a disagreement, never to hide one).
bool mayHoldSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

// Whether s holds a number too large for a double: nlohmann refuses those,
// we only check a number's syntax (and read integers in 64 bits).
bool mayHoldHugeNumber(std::string_view s) {
  auto numeric = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (size_t i = 0; i < s.size();) {
    if (!numeric(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && numeric(s[j])) ++j;
    if (std::isinf(std::strtod(std::string(s.substr(i, j - i)).c_str(), nullptr))) return true;
    i = j;
  }
  return false;
}

// Whether our verdict on doc may differ from nlohmann's, and which way.
bool oursMayAcceptMore(std::string_view doc) {
  return !validUtf8(doc) || mayHoldSurrogateEscape(doc) || mayHoldHugeNumber(doc);
}
bool theirsMayAcceptMore(std::string_view doc) {
  return doc.starts_with("\xEF\xBB\xBF") || doc.find('\0') != std::string_view::npos;
}

void checkText(const std::string& t) {
  FUZZ_CHECK(validUtf8(t));
  std::string written;
  proto::AppendJsonString(written, t);
  proto::JsonReader back(written);
  FUZZ_CHECK(back.Begin().has_value());
  auto again = back.Text("again");
  FUZZ_CHECK(again.has_value() && *again == t);
  FUZZ_CHECK(back.End().has_value());
}

// The reader on its own: syntax against nlohmann, then a top-level scalar.
void checkReader(std::string_view doc) {
  proto::JsonReader r(doc);
  bool ours = r.Begin().has_value() && r.Skip().has_value() && r.End().has_value();
  auto theirs = nlohmann::json::parse(doc.begin(), doc.end(), nullptr, /*allow_exceptions=*/false);
  bool theirsOk = !theirs.is_discarded();
  if (ours && !theirsOk) FUZZ_CHECK(oursMayAcceptMore(doc));
  if (!ours && theirsOk) FUZZ_CHECK(theirsMayAcceptMore(doc));

  proto::JsonReader t(doc);
  if (t.Begin()) {
    auto text = t.Text("value");
    if (text && t.End()) {
      checkText(*text);
      if (theirsOk && !oursMayAcceptMore(doc) && !theirsMayAcceptMore(doc)) {
        FUZZ_CHECK(theirs.is_string() || theirs.is_null());
        if (theirs.is_string()) FUZZ_CHECK(theirs.get<std::string>() == *text);
      }
    }
  }

  proto::JsonReader n(doc);
  if (n.Begin()) {
    auto v = n.Int("value");
    bool whole = v && n.End();
    if (whole) {
      std::string written;
      proto::AppendJsonInt(written, *v);
      proto::JsonReader back(written);
      FUZZ_CHECK(back.Begin() && back.Int("again") == *v);
    }
    if (theirsOk && !theirsMayAcceptMore(doc)) {
      // nlohmann keeps an integer literal as an integer when it fits 64 bits.
      if (theirs.is_number_integer() && !theirs.is_number_unsigned()) {
        FUZZ_CHECK(whole && *v == theirs.get<int64_t>());
      } else if (theirs.is_number_unsigned()) {
        uint64_t u = theirs.get<uint64_t>();
        if (u <= uint64_t(std::numeric_limits<int64_t>::max())) {
          FUZZ_CHECK(whole && *v == int64_t(u));
        } else {
          FUZZ_CHECK(!whole);
        }
      } else if (!theirs.is_null()) {
        FUZZ_CHECK(!whole);
      }
    }
  }
}

std::vector<status::ServerView> viewsOfTable() {
  std::vector<status::ServerView> views;
  for (const auto& s : proto::Table)
    views.push_back({s.Name, s.Label, std::string(proto::ProjectKey(s.Name)), s.Public, 0, 0});
  return views;
}

void checkStatusFeed(std::string_view doc) {
  static const std::vector<status::ServerView> views = viewsOfTable();
  auto feed = status::readFeed(doc);
  if (!feed) {
    FUZZ_CHECK(feed.error().text.starts_with("status feed: "));
    return;
  }
  FUZZ_CHECK(feed->online >= -1);
  auto rows = status::mergeFeed(views, feed->servers);
  FUZZ_CHECK(rows.size() == views.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    FUZZ_CHECK(rows[i].Name == views[i].Name);
    if (!rows[i].Up) FUZZ_CHECK(rows[i].Map.empty() && rows[i].Players == 0 && rows[i].MaxPlayers == 0);
  }
}

void checkLinksFeed(std::string_view doc) {
  auto links = links::readLinks(doc);
  if (!links) {
    FUZZ_CHECK(links.error().text.starts_with("links feed: "));
    return;
  }
  for (const auto& l : *links) {
    FUZZ_CHECK(!l.Key.empty() && !l.Label.empty());
    FUZZ_CHECK(links::Allowed(l.URL));
    FUZZ_CHECK(l.Proj.empty() || l.Proj == "oakhurst" || l.Proj == "bramble" || l.Proj == "cinder" ||
               l.Proj == "dunmore");
    auto found = links::Lookup(*links, l.Key, l.Proj);
    FUZZ_CHECK(found.has_value());
  }
  FUZZ_CHECK(links::Sanitize(*links) == *links);
}

void checkClaims(std::string_view doc) {
  auto c = token::ReadClaims(doc);
  if (!c) return;
  FUZZ_CHECK(validUtf8(c->SID));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::checkText(data, size, checkReader, checkStatusFeed, checkLinksFeed, checkClaims);
}
