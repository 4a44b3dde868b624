/*
 * Runs a discovery Source against a local HTTP server that hands out documents signed on the spot.
 * A test sets the server's reply, moves a hand-driven clock or swaps the token, then reads the
 * source and compares both the answer and the number of requests the server counted. Readers
 * answer from what is held and only start a refresh, so a test must call Settle before it looks
 * for that refresh's result. Where the reason for a failure matters, the tests call refresh
 * directly and read the returned status.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>
#include <nettle/eddsa.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "proto/base64.h"
#include "support/http_server.h"

namespace tarn::discovery {
// Reaches refresh's reasons, which the public operations deliberately drop.
struct SourceProbe {
  // Ignores both the age of the held document and the back-off pause: FailuresKeepTheHeldFronts
  // calls this twelve times at one clock reading and counts twelve fetches.
  static Status refresh(Source& s) { return s.refresh(); }
};
}  // namespace tarn::discovery

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarn::ErrKind;
using tarn::discovery::Source;
using tarn::discovery::SourceProbe;
using tarn::testsupport::HttpServer;
using tarn::testsupport::Reply;

constexpr const char* kPath = "/launcher/discovery.json";

struct Key {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  std::string pubB64;

  // Runs during static initialisation for the two keys below, before any test exists that could
  // report a failure, hence the abort. The public half is derived from the seed and must be filled
  // before sign is used, because nettle's signing call takes both.
  explicit Key(std::string_view seedB64) {
    auto s = tarn::proto::DecodeStdBase64(seedB64);
    if (!s || s->size() != 32) std::abort();  // a broken fixture, not a finding
    std::copy(s->begin(), s->end(), seed.begin());
    ed25519_sha512_public_key(pub.data(), seed.data());
    pubB64 = tarn::proto::EncodeStdBase64(std::span<const uint8_t>(pub));
  }

  std::string sign(std::string_view msg) const {
    std::array<uint8_t, 64> sig{};
    ed25519_sha512_sign(pub.data(), seed.data(), msg.size(), reinterpret_cast<const uint8_t*>(msg.data()),
                        sig.data());
    return tarn::proto::EncodeStdBase64(std::span<const uint8_t>(sig));
  }
};

// The development portal's key, and another one the launcher does not trust.
const Key keyA("ahilb6eiQq4qydeDJTJcwGP5zRkdRYFYbV64qBqEnhk=");
const Key keyB("QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=");

json front(std::string host, int port, std::string pin = "", int weight = 1) {
  return {{"host", host}, {"port", port}, {"spki_pin", pin}, {"weight", weight}};
}

// Signs doc (an object without "sig") over the canonical form of what the
// launcher will read from it.
std::string sign(json doc, const Key& k = keyA) {
  // The signature covers signingInput, not the dumped text. nlohmann orders object keys
  // alphabetically while the signing input has its own fixed member order, so signing dump() would
  // never verify. The sig member is blank while the input is formed and filled in afterwards.
  doc["sig"] = "";
  auto rec = tarn::proto::ReadDiscovery(doc.dump());
  EXPECT_TRUE(rec) << rec.error().text;
  doc["sig"] = k.sign(rec->signingInput());
  return doc.dump();
}

json docOf(json fronts, std::string minClient = "") {
  return {{"fronts", std::move(fronts)},
          {"servers", json::array({{{"Name", "prod1"},
                                    {"UUID", "0a1b2c3d"},
                                    {"Game", 7707},
                                    {"Query", 7708},
                                    {"Label", "Normal & Hard"},
                                    {"Public", true}}})},
          {"min_client", std::move(minClient)}};
}

// The source's token and clock callbacks read this fixture's members on each call, so a test
// changes the source's world by assigning to token or now. The callbacks hold this; the sources
// are locals of the test body and are therefore gone before the fixture is.
class Discovery : public ::testing::Test {
 protected:
  HttpServer srv;
  std::string token = "tok-1";
  // Stands still unless a test adds to it, so the 600 s and back-off limits are checked to the
  // second without waiting.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;

  std::unique_ptr<Source> make() {
    auto s = Source::NewAuthed(srv.url(kPath), keyA.pubB64, [this] { return token; });
    EXPECT_TRUE(s) << s.error().text;
    (*s)->SetClock([this] { return now; });
    return std::move(*s);
  }
  void serve(std::string body) { srv.handle(kPath, Reply::json(std::move(body))); }
  size_t fetches() const { return srv.count(kPath); }
  // What a reader sees once the refresh it asked for has ended.
  static std::pair<std::string, std::string> settled(Source& s) {
    s.CurrentWithPin();
    s.Settle();
    return s.CurrentWithPin();
  }
};

TEST_F(Discovery, ServesTheSignedDocument) {
  serve(sign(docOf({front("front1.example", 8443, "pinA")}, "1.3.0")));
  auto s = make();
  EXPECT_EQ(fetches(), 0u) << "NewAuthed makes no request";

  EXPECT_EQ(settled(*s), std::make_pair(std::string("front1.example:8443"), std::string("pinA")));
  EXPECT_EQ(s->Current(), "front1.example:8443");
  EXPECT_EQ(s->MinClient(), "1.3.0");

  auto seen = srv.requests(kPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");

  // The source works through both of the tunnel's faces.
  tarn::tunnel::FrontSource& fs = *s;
  tarn::tunnel::PinSource& ps = *s;
  EXPECT_EQ(fs.Current(), "front1.example:8443");
  EXPECT_EQ(ps.CurrentWithPin().second, "pinA");
}

// A host that contains a colon is put in brackets so that the port stays separable. Each case
// makes a new source, since an existing one would keep its fresh document and not fetch the next.
TEST_F(Discovery, AddressForms) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"2001:db8::1", 443, "[2001:db8::1]:443"},
                                         {"192.0.2.7", 443, "192.0.2.7:443"},
                                         {"front.example", 8443, "front.example:8443"},
                                         {"::1", 0, "[::1]:0"}}) {
    serve(sign(docOf({front(c.host, c.port)})));
    EXPECT_EQ(settled(*make()).first, c.want);
  }
}

// Weights 5, 10, 5 give the order b, a, c: the heaviest first, and a before c because equal
// weights keep their document order. The third Rotate after b was reached passes c, returns to b
// at once from the held list, and starts the second fetch.
TEST_F(Discovery, WeightOrderIsStableAndRotateWrapsWithAFreshDocument) {
  serve(sign(docOf({front("a", 1, "pa", 5), front("b", 2, "pb", 10), front("c", 3, "pc", 5)})));
  auto s = make();

  s->Rotate();  // with nothing held, Rotate fetches
  s->Settle();
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(s->CurrentWithPin(), std::make_pair(std::string("b:2"), std::string("pb")));
  s->Rotate();
  EXPECT_EQ(s->Current(), "a:1");
  s->Rotate();
  EXPECT_EQ(s->Current(), "c:3");
  EXPECT_EQ(fetches(), 1u);
  s->Rotate();  // past the last front: back to the first, fetched anew
  EXPECT_EQ(s->Current(), "b:2");
  s->Settle();
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(Discovery, FailuresKeepTheHeldFronts) {
  std::string good = sign(docOf({front("held.example", 1, "pinH")}, "1.2.0"));
  serve(good);
  auto s = make();
  ASSERT_EQ(settled(*s).first, "held.example:1");

  std::string tampered = good;
  // Both names are 12 characters long, so the document stays valid JSON of the same length and
  // only the signature check can refuse it.
  tampered.replace(tampered.find("held.example"), 12, "evil.example");
  // A signature over the fronts in one order does not cover another order,
  // even though the launcher sorts them afterwards.
  json ab = docOf({front("a", 1, "", 1), front("b", 2, "", 1)});
  json ba = json::parse(sign(ab));
  // The signature is left as it was made for a, b. Both weights are 1, so the two orders would be
  // told apart only by the order in the signing input.
  std::swap(ba["fronts"][0], ba["fronts"][1]);

  std::string inside(1 << 20, ' ');
  std::string small = sign(docOf({front("x", 9)}));
  // Leading spaces are legal JSON, so size is the only thing wrong here: (2^20 - n + 1) spaces
  // plus the n bytes of the signed document make 2^20 + 1 bytes, one over the limit.
  std::string over = inside.substr(0, (1 << 20) - small.size() + 1) + small;

  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // the whole text, or its start when it ends with "…"
  };
  std::vector<Case> cases = {
      {"tampered", Reply::json(tampered), "discovery: signature verification failed"},
      {"other key", Reply::json(sign(docOf({front("x", 9)}), keyB)),
       "discovery: signature verification failed"},
      {"reordered", Reply::json(ba.dump()), "discovery: signature verification failed"},
      {"unsigned", Reply::json(docOf({front("x", 9)}).dump()), "discovery: signature verification failed"},
      {"403", Reply::text(403, "no"), "discovery: HTTP 403 Forbidden"},
      {"503", Reply::text(503, "busy"), "discovery: HTTP 503 Service Unavailable"},
      {"empty fronts", Reply::json(sign(docOf(json::array()))), "discovery: no fronts in document"},
      {"null fronts", Reply::json(sign(docOf(nullptr))), "discovery: no fronts in document"},
      {"no fronts", Reply::json(sign({{"min_client", ""}})), "discovery: no fronts in document"},
      {"not json", Reply::text(200, "<html>portal</html>"), "proto: …"},
      {"wrong type", Reply::json(R"({"fronts":[{"host":"x","port":"443"}],"sig":""})"), "proto: …"},
      {"over 1 MiB", Reply::json(over), "proto: …"},
  };
  for (const auto& c : cases) {
    srv.handle(kPath, c.reply);
    size_t before = fetches();
    auto st = SourceProbe::refresh(*s);
    ASSERT_FALSE(st) << c.name;
    if (c.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting 3 from "proto: …" leaves the prefix
      // "proto: " to compare.
      EXPECT_TRUE(st.error().text.starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << st.error().text;
    } else {
      EXPECT_EQ(st.error().text, c.want) << c.name;
    }
    EXPECT_EQ(fetches(), before + 1) << c.name;
    EXPECT_EQ(s->CurrentWithPin(), std::make_pair(std::string("held.example:1"), std::string("pinH")))
        << c.name;
    EXPECT_EQ(s->MinClient(), "1.2.0") << c.name;
  }
  // One fetch to fill the source plus one per case. The reads inside the loop add none, since the
  // clock has not moved and the held document is still fresh.
  EXPECT_EQ(fetches(), 1u + cases.size()) << "a failed fetch does not age the held document";

  // One byte less and the same padded document fits exactly.
  serve(over.substr(1));
  ASSERT_EQ(over.size() - 1, size_t{1} << 20);
  ASSERT_TRUE(SourceProbe::refresh(*s));
  EXPECT_EQ(s->Current(), "x:9");
}

// The hook is given the token that was sent with the refused request. Changing the token makes the
// next read fetch at once although the clock stands still, so the hook runs once for each of the
// two tokens.
TEST_F(Discovery, UnauthorizedCallsTheHookWithTheRejectedToken) {
  srv.handle(kPath, Reply::text(401, "bad token"));
  auto s = make();
  std::vector<std::string> rejected;
  s->OnUnauthorized([&](const std::string& t) { rejected.push_back(t); });

  auto st = SourceProbe::refresh(*s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "discovery: unauthorized");
  EXPECT_TRUE(st.error().is(ErrKind::unauthorized));
  EXPECT_EQ(st.error().text, tarn::discovery::errUnauthorized().text);
  EXPECT_EQ(rejected, std::vector<std::string>{"tok-1"});

  token = "tok-2";
  EXPECT_EQ(settled(*s), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(rejected, (std::vector<std::string>{"tok-1", "tok-2"}));

  // Without a hook the error is the same and nothing else happens.
  auto bare = make();
  auto st2 = SourceProbe::refresh(*bare);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().is(ErrKind::unauthorized));
}

// An empty token and a missing token function count alike as signed out. Reads, Rotate and a
// direct refresh then all end before the network, which the server's total of 0 requests shows.
TEST_F(Discovery, SignedOutMakesNoRequest) {
  serve(sign(docOf({front("x", 1)})));
  token = "";
  auto s = make();
  auto noFunc = Source::NewAuthed(srv.url(kPath), keyA.pubB64, nullptr);
  ASSERT_TRUE(noFunc);

  for (Source* src : {s.get(), noFunc->get()}) {
    auto st = SourceProbe::refresh(*src);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "discovery: signed out (no relay token stored)");
    EXPECT_EQ(settled(*src), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(src->Current(), "");
    src->Rotate();
    EXPECT_EQ(src->MinClient(), "");
    src->Settle();
  }
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST_F(Discovery, FetchesAgainOnlyAfterSixHundredSeconds) {
  serve(sign(docOf({front("x", 1)}, "1.3.0")));
  auto s = make();
  EXPECT_EQ(settled(*s).first, "x:1");
  EXPECT_EQ(fetches(), 1u);

  // Exactly 600 s is still fresh; the limit is passed only at 601 s.
  now += 600s;
  EXPECT_EQ(s->Current(), "x:1");
  EXPECT_EQ(s->MinClient(), "1.3.0");
  s->Settle();
  EXPECT_EQ(fetches(), 1u);

  now += 1s;  // now more than 600 s old: the old answer at once, the new one after the refresh
  serve(sign(docOf({front("y", 2)}, "")));
  EXPECT_EQ(s->Current(), "x:1");
  s->Settle();
  EXPECT_EQ(s->Current(), "y:2");
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(s->MinClient(), "") << "an empty min_client clears the earlier minimum";
}

// A failed refresh keeps the held front and paces the next attempts: 5 s,
// then 10, 20 ... up to 300 s between them, one log line per failure.
TEST_F(Discovery, FailedRefreshesBackOff) {
  serve(sign(docOf({front("y", 2)})));
  auto s = make();
  ASSERT_EQ(settled(*s).first, "y:2");
  srv.handle(kPath, Reply::text(503, "down"));
  now += 601s;

  size_t want = 1;
  for (auto pause : {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}) {
    EXPECT_EQ(settled(*s).first, "y:2");
    EXPECT_EQ(fetches(), ++want) << "a stale document asks for a refresh";
    // Stops one second short of the pause to show that no fetch happens yet, and the second added
    // below reaches it exactly. With the first pause of 5 s that means no fetch at 4 s and one at
    // 5 s, made by the next round's first read.
    now += pause - 1s;
    EXPECT_EQ(settled(*s).first, "y:2");
    EXPECT_EQ(fetches(), want) << "within the pause after " << want - 1 << " failures";
    now += 1s;
  }
  serve(sign(docOf({front("z", 3)})));
  EXPECT_EQ(settled(*s).first, "z:3") << "a good document ends the back-off";
  srv.handle(kPath, Reply::text(503, "down"));
  now += 601s;
  settled(*s);
  now += 5s;
  settled(*s);
  // Three more fetches: the good document, the failure 601 s later, and the retry 5 s after that.
  // Had the pause stayed at 300 s, the last would be missing.
  EXPECT_EQ(fetches(), want + 3) << "the pause starts again at 5 s";
}

// Signing in ends the back-off: the refused token's pause does not hold up
// the new one's first fetch.
TEST_F(Discovery, ANewTokenIsTriedAtOnce) {
  srv.handle(kPath, Reply::text(401, "bad token"));
  auto s = make();
  settled(*s);
  settled(*s);
  EXPECT_EQ(fetches(), 1u) << "within the back-off";

  serve(sign(docOf({front("y", 2)})));
  token = "tok-2";
  EXPECT_EQ(settled(*s).first, "y:2");
  EXPECT_EQ(fetches(), 2u);

  // Reading while signed out fails without a request, so the count stays at 2 until tok-3 arrives.
  // The clock does not move between the two reads, so the third fetch is owed to the new token
  // alone.
  token = "";
  now += 601s;
  settled(*s);
  token = "tok-3";
  EXPECT_EQ(settled(*s).first, "y:2");
  EXPECT_EQ(fetches(), 3u) << "signed out, then in again: fetched at once";
}

TEST_F(Discovery, SlowPortalRunsIntoTheTimeLimit) {
  EXPECT_EQ(tarn::discovery::kFetchLimit, 8s);
  Reply slow = Reply::json(sign(docOf({front("x", 1)})));
  slow.delayHeaders = 30s;
  srv.handle(kPath, slow);
  auto s = make();
  // Shortens the limit so that the test ends in well under a second, while the 30 s header delay
  // still lies far beyond it.
  s->SetFetchLimit(300ms);

  auto st = SourceProbe::refresh(*s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrKind::deadline)) << st.error().text;
  EXPECT_TRUE(st.error().text.starts_with("Get \"" + srv.url(kPath) + "\": ")) << st.error().text;
}

// A portal that never answers holds up no reader: each answers at once
// from what is held (here nothing), and however many ask, one fetch runs.
TEST_F(Discovery, ASilentPortalHoldsUpNoReader) {
  Reply silent = Reply::json(sign(docOf({front("x", 1)}, "2.0.0")));
  silent.delayHeaders = 3600s;
  srv.handle(kPath, silent);
  auto s = make();

  std::vector<std::thread> readers;
  // Sized before the threads start, so each writes only its own element and needs no lock. The
  // "unset" texts prove that every reader really stored an answer, as the expected answers are
  // empty.
  std::vector<std::pair<std::string, std::string>> got(8, {"unset", "unset"});
  for (size_t i = 0; i < got.size(); ++i) {
    readers.emplace_back([&, i] {
      got[i].first = s->Current();
      got[i].second = s->MinClient();
      s->Rotate();
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, std::make_pair(std::string(), std::string()));
  // The readers can finish before the request reaches the server, so this waits up to 10 s for it
  // to be counted.
  for (int i = 0; i < 1000 && fetches() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fetches(), 1u);
  // Ending the source ends the fetch under way; nothing waits out the hour.
}

TEST(DiscoveryKey, BadPublicKey) {
  std::string k32 = keyA.pubB64;
  std::string unpadded = k32.substr(0, k32.find('='));
  std::string k31 = tarn::proto::EncodeStdBase64(std::string(31, 'k'));
  std::string k33 = tarn::proto::EncodeStdBase64(std::string(33, 'k'));
  // The 31, 32 and 33 byte keys all encode to 44 characters, so the length must be checked after
  // decoding, not on the text. The other entries test that the decoding is strict about padding
  // and surrounding spaces.
  for (std::string bad : {std::string(), std::string("not base64!"), unpadded, k31, k33, " " + k32}) {
    auto s = Source::NewAuthed("http://127.0.0.1:1/", bad, [] { return "t"; });
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().text, "discovery: bad public key");
  }
  EXPECT_TRUE(Source::NewAuthed("http://127.0.0.1:1/", k32, nullptr));
}

}  // namespace
