/*
 * Checks token verification and the access checker that turns a signed document into grants.
 * Signer produces both kinds of input from a repeatable key, so a test can alter one detail and
 * see its effect. The checker tests serve documents from a local HTTP server and move a fake clock
 * to cross the ttl without waiting. Granted() answers from the grants already held and may start a
 * fetch in the background, so a test that wants the new grants calls Settle() and asks again.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nettle/eddsa.h>
#include <nlohmann/json.hpp>

#include "proto/base64.h"
#include "proto/document.h"
#include "support/http_server.h"
#include "support/vectors.h"
#include "token/access.h"
#include "token/token.h"

namespace tarn::token {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;
using testsupport::Reply;

// Negative seconds give times before 1970, which the expiry test uses.
std::chrono::system_clock::time_point unix(int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

TEST(TokenVectors, EveryCaseChecksAsRecorded) {
  auto doc = testsupport::loadVectors("tokens.json");
  auto key = proto::DecodeStdBase64(doc["pub"].get<std::string>());
  ASSERT_TRUE(key);
  // Without this, an empty case list would pass the loop unchecked.
  ASSERT_GT(doc["cases"].size(), 0u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto got = Verify(*key, c["token"].get<std::string>(), unix(c["now_unix"].get<int64_t>()));
    if (c["ok"].get<bool>()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->SID, c["sid"].get<std::string>());
      EXPECT_EQ(got->Iat, c["iat"].get<int64_t>());
      EXPECT_EQ(got->Exp, c["exp"].get<int64_t>());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c["error"].get<std::string>());
    }
  }
}

// Signs tokens and access documents with a fixed test seed.
struct Signer {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  // Seed byte i is i * 5 + salt, so salt 3 gives 3, 8, 13 and so on up to 158. The same salt gives
  // the same keys on every run, and a different salt stands for a different signer.
  explicit Signer(uint8_t salt = 3) {
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 5 + salt);
    ed25519_sha512_public_key(pub.data(), seed.data());
  }
  std::array<uint8_t, 64> raw(std::string_view msg) const {
    std::array<uint8_t, 64> sig{};
    ed25519_sha512_sign(pub.data(), seed.data(), msg.size(), reinterpret_cast<const uint8_t*>(msg.data()),
                        sig.data());
    return sig;
  }
  // The signature covers the base64url text of the payload, not the JSON behind it, and both parts
  // are written without padding.
  std::string token(std::string_view claimsJSON) const {
    std::string payload = proto::EncodeRawURLBase64(claimsJSON);
    return payload + "." + proto::EncodeRawURLBase64(raw(payload));
  }
  // The access document as the portal would serve it: servers written in
  // the received form, "sig" made over the canonical form.
  std::string access(const std::string& serversJSON, int64_t iat = 1700000000) const {
    // The text is built twice because signingInput() comes from a parsed document: first with an
    // empty sig to obtain the bytes to sign, then with the real signature.
    std::string unsigned_ =
        "{\"servers\":" + serversJSON + ",\"iat\":" + std::to_string(iat) + ",\"sig\":\"\"}";
    auto doc = proto::ReadAccess(unsigned_);
    EXPECT_TRUE(doc) << unsigned_;
    std::string sig = proto::EncodeStdBase64(raw(doc->signingInput()));
    return "{\"servers\":" + serversJSON + ",\"iat\":" + std::to_string(iat) + ",\"sig\":\"" + sig + "\"}";
  }
};

TEST(Token, ExpiryComparesWholeSeconds) {
  Signer s;
  std::string tok = s.token(R"({"sid":"p","exp":1700000001})");
  // 1700000000.999 is still second 1700000000, so exp 1700000001 is later.
  auto justBefore = unix(1700000000) + 999ms;
  ASSERT_TRUE(Verify(s.pub, tok, justBefore));
  // exp has to be later than the current second; at equality the token has already expired.
  EXPECT_EQ(Verify(s.pub, tok, unix(1700000001)).error().text, "token: expired");
  // The same rule holds below zero: at second -2 an exp of -1 is still ahead, but half a second
  // after -1 it has been reached.
  EXPECT_EQ(Verify(s.pub, s.token(R"({"sid":"p","exp":-1})"), unix(-2)).value().Exp, -1);
  EXPECT_EQ(Verify(s.pub, s.token(R"({"sid":"p","exp":-1})"), unix(-1) + 500ms).error().text,
            "token: expired");
}

TEST(Token, SignatureIsCheckedFirstAndStrictly) {
  Signer s;
  std::string tok = s.token(R"({"sid":"p","exp":1700000600})");
  ASSERT_TRUE(Verify(s.pub, tok, unix(1700000000)));

  // A key of the wrong length is reported as a bad signature, with no error of its own.
  std::array<uint8_t, 31> shortKey{};
  EXPECT_EQ(Verify(shortKey, tok, unix(1700000000)).error().text, "token: bad signature");
  Signer other(9);
  EXPECT_EQ(Verify(other.pub, tok, unix(1700000000)).error().text, "token: bad signature");

  // The last character of a 64-byte signature carries 4 spare bits: a
  // spelling with them set is not the signature's base64url.
  std::string loose = tok;
  char& last = loose.back();
  // The last character holds only 2 signature bits, at its top, so its value is 0, 16, 32 or 48.
  // Adding 1 sets the lowest spare bit, for example A becomes B, while the signature bits stay the
  // same.
  last = static_cast<char>(last + 1);  // one of A Q g w before
  ASSERT_FALSE(proto::DecodeRawURLBase64(loose.substr(loose.find('.') + 1)));
  EXPECT_EQ(Verify(s.pub, loose, unix(1700000000)).error().text, "token: bad signature");

  // Claims with letter-case keys, duplicates and a null document.
  auto c = Verify(s.pub, s.token(R"({"SID":"a","sid":"b","Exp":1700000600,"iat":null})"), unix(1700000000));
  ASSERT_TRUE(c);
  // Exp was taken as exp, or the token would have expired. Of SID and sid, the later one's value
  // is kept, and a null iat reads as 0.
  EXPECT_EQ(c->SID, "b");
  EXPECT_EQ(c->Iat, 0);
  // A null payload parses as claims left at zero, so it fails on expiry. A sid of the wrong type
  // fails as bad JSON instead, before expiry is considered.
  EXPECT_EQ(Verify(s.pub, s.token(" null "), unix(0)).error().text, "token: expired");
  EXPECT_EQ(Verify(s.pub, s.token(R"({"sid":1})"), unix(0)).error().text, "token: bad payload json");
}

// --- the access checker ---

// A settable clock for the checker's ttl.
struct FakeClock {
  // Shared with the functions fn() hands out, so they stay valid after this struct is gone. It is
  // atomic because callers on several threads may read the clock while a test moves it.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  AccessChecker::Clock fn() const {
    auto p = ms;
    return [p] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(p->load())); };
  }
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

using GrantMap = std::map<std::string, bool>;

// Member order matters: checker is built from srv, signer and clock, so it comes after them. It is
// also destroyed first, while the server it fetches from still exists.
class AccessCheckerTest : public ::testing::Test {
 protected:
  HttpServer srv;
  Signer signer;
  FakeClock clock;
  std::unique_ptr<AccessChecker> checker =
      NewAccessChecker(srv.url("/launcher/access.json"), signer.pub, 120s, clock.fn());

  void serve(Reply r) { srv.handle("/launcher/access.json", std::move(r)); }
  size_t fetches() const { return srv.count("/launcher/access.json"); }
  // What Granted answers once the fetch it asked for (if any) has ended.
  static GrantMap settled(AccessChecker& c, std::string_view sid) {
    // This answer is dropped because it may come from before the fetch that the call starts.
    c.Granted(sid);
    c.Settle();
    return c.Granted(sid);
  }
};

TEST_F(AccessCheckerTest, GrantsEveryKeyListingTheIdentityTrimmed) {
  serve(Reply::json(signer.access(
      R"({"csdev":["  p1\t"," p2"],"role:mapper":["p1"],"dev":["P1"],"rustdev":null,"cs2dev":[]})")));
  // Set before the first Granted(), since that call starts the fetch that must carry the header.
  checker->Authorize([](httpc::Request& r) { r.headers.emplace_back("Authorization", "Bearer tok-1"); });

  EXPECT_EQ(settled(*checker, "p1"), (GrantMap{{"csdev", true}, {"role:mapper", true}}));
  EXPECT_EQ(checker->Granted("p2"), (GrantMap{{"csdev", true}}));
  EXPECT_EQ(checker->Granted("P1"), (GrantMap{{"dev", true}}));
  EXPECT_EQ(checker->Granted("p3"), GrantMap{});
  // Listed names are trimmed but the identity asked about is not, so " p1" matches nothing. Letter
  // case counts too, as P1 shows above.
  EXPECT_EQ(checker->Granted(" p1"), GrantMap{});
  ASSERT_EQ(fetches(), 1u);  // one document for the whole ttl
  EXPECT_EQ(srv.requests().at(0).header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(srv.requests().at(0).method, "GET");

  // The escapes are multi-byte UTF-8 spaces, so trimming has to work on whole characters and not
  // just ASCII bytes.
  EXPECT_EQ(TrimSpace("\xC2\xA0\xE3\x80\x80 p \xE2\x80\x8A"), "p");
  EXPECT_EQ(TrimSpace(" \n"), "");
}

TEST_F(AccessCheckerTest, EmptyIdentityOrAddressNeverFetches) {
  // The document does list an empty name, so a checker that fetched and compared it would grant
  // csdev.
  serve(Reply::json(signer.access(R"({"csdev":[""]})")));
  EXPECT_EQ(checker->Granted(""), GrantMap{});
  auto noURL = NewAccessChecker("", signer.pub, 120s, clock.fn());
  EXPECT_EQ(noURL->Granted("p1"), GrantMap{});
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(AccessCheckerTest, UnusableAnswersGrantNothing) {
  Signer other(11);
  std::string good = signer.access(R"({"csdev":["p1"]})");
  std::string tampered = good;
  tampered.replace(tampered.find("p1"), 2, "p9");
  std::string tooLong = good;
  // Spaces between members are legal JSON, so the length is what sets this body apart from the
  // good one.
  tooLong.insert(tooLong.find("\"iat\""), std::string(accessMaxBody, ' '));
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"401 page", Reply::text(401, "unauthorized")},
      {"500 page", Reply::text(500, "oops")},
      {"empty body", Reply::text(200, "")},
      {"another key", Reply::json(other.access(R"({"csdev":["p1"]})"))},
      {"changed after signing", Reply::json(tampered)},
      {"body over 4 MiB", Reply::json(tooLong)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new checker for each case starts with no grants and no ttl running, so every case makes
    // its own fetch.
    auto ch = NewAccessChecker(srv.url("/launcher/access.json"), signer.pub, 120s, clock.fn());
    serve(c.reply);
    srv.clearRequests();
    EXPECT_EQ(settled(*ch, "p1"), GrantMap{});
    EXPECT_EQ(fetches(), 1u);
  }
}

TEST_F(AccessCheckerTest, BodyIsReadWhateverTheStatusUpToTheLimit) {
  std::string doc = signer.access(R"({"csdev":["p1"]})");
  // The subtraction is unsigned, so the document must be shorter than the limit before padding.
  doc.append(accessMaxBody - doc.size(), '\n');  // exactly the limit
  Reply r = Reply::json(doc);
  // A correctly signed document grants even with an error status; the status alone does not reject
  // it.
  r.status = 503;
  serve(r);
  EXPECT_EQ(settled(*checker, "p1"), (GrantMap{{"csdev", true}}));
}

// The ttl runs from the last attempt, failed or not. With fetches first made at 0, nothing happens
// at 120 s, and the failing fetch comes at 120.001 s. At 239.001 s only 119 s have passed since
// then, so there is no retry; at 241.001 s it is 121 s and the third fetch starts.
TEST_F(AccessCheckerTest, FailedFetchKeepsGrantsAndWaitsAFullTTL) {
  serve(Reply::json(signer.access(R"({"csdev":["p1"],"role:mapper":["p1"]})")));
  const GrantMap both{{"csdev", true}, {"role:mapper", true}};
  EXPECT_EQ(settled(*checker, "p1"), both);

  serve(Reply::text(403, "<html>forbidden</html>"));
  clock.advance(120s);
  EXPECT_EQ(settled(*checker, "p1"), both);
  EXPECT_EQ(fetches(), 1u);  // not more than ttl yet
  clock.advance(1ms);
  EXPECT_EQ(settled(*checker, "p1"), both);
  EXPECT_EQ(fetches(), 2u);
  clock.advance(119s);
  EXPECT_EQ(settled(*checker, "p1"), both);
  EXPECT_EQ(fetches(), 2u);  // the failure is not retried within ttl

  serve(Reply::json(signer.access(R"({"dev":["p1"]})")));
  clock.advance(2s);
  EXPECT_EQ(checker->Granted("p1"), both) << "the held grants at once";
  checker->Settle();
  EXPECT_EQ(checker->Granted("p1"), (GrantMap{{"dev", true}}));  // replaced wholly
  EXPECT_EQ(fetches(), 3u);
}

// A portal that never answers holds up no caller: each answers at once from
// the grants held, and one fetch runs however many ask.
TEST_F(AccessCheckerTest, ASilentPortalHoldsUpNoCaller) {
  serve(Reply::json(signer.access(R"({"csdev":["p1"]})")));
  ASSERT_EQ(settled(*checker, "p1"), (GrantMap{{"csdev", true}}));

  Reply silent = Reply::json(signer.access(R"({"dev":["p1"]})"));
  silent.delayHeaders = 3600s;
  serve(silent);
  // One second past the ttl, so the next question starts a fetch, which then hangs on the delayed
  // headers.
  clock.advance(121s);
  std::vector<std::future<GrantMap>> callers;
  for (int i = 0; i < 8; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return checker->Granted("p1"); }));
  for (auto& c : callers) EXPECT_EQ(c.get(), (GrantMap{{"csdev", true}}));
  // The callers can return before the request reaches the server, so the count is polled for up to
  // about 10 s. It must end at 2: the first fetch and a single one for all eight callers.
  for (int i = 0; i < 1000 && fetches() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fetches(), 2u);
  // Ending the checker ends the fetch under way; nothing waits out the hour.
}

TEST_F(AccessCheckerTest, TransportFailureGrantsNothing) {
  // Starting a real server first yields a well-formed address, and deleting it makes connections
  // there fail. Settle() must still return after such a failure.
  HttpServer* gone = new HttpServer();
  std::string url = gone->url("/launcher/access.json");
  delete gone;  // nothing listens there any more
  auto ch = NewAccessChecker(url, signer.pub, 120s, clock.fn());
  EXPECT_EQ(settled(*ch, "p1"), GrantMap{});
}

}  // namespace
}  // namespace tarn::token
