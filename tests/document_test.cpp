/*
 * Checks how signed documents are read from JSON, turned back into the exact bytes a signature
 * covers, and verified, along with the key matcher, JSON writer and base64 coders underneath.
 * Reading is lenient about member order, key case, escapes and unknown members, while the signing
 * input is one fixed text rebuilt from the values read. A signature therefore depends on values
 * and not on the received bytes. Recorded vectors cover the three document kinds, and a local
 * signer covers further edge cases.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include <nettle/eddsa.h>
#include <nlohmann/json.hpp>

#include "proto/base64.h"
#include "proto/document.h"
#include "proto/json_read.h"
#include "proto/json_write.h"
#include "support/vectors.h"

namespace tarn::proto {
namespace {

using tarn::testsupport::loadVectors;

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Dereferences the result unchecked, so it is only for text known to be valid base64, such as the
// recorded vectors.
std::string b64(const std::string& s) { return asText(*DecodeStdBase64(s)); }

// What reading a body of one kind gives: the signing input and the verdict.
struct Outcome {
  bool read = false;
  std::string error;
  std::string signingInput;
  bool verify = false;
};

// The readers return different types and Access names its check VerifySig, so a generic lambda
// takes the result and the matching check. If reading fails, the signing input stays empty and
// verify stays false, which is what a vector with read_ok false is compared with.
Outcome readAndVerify(const std::string& kind, std::string_view body, std::span<const uint8_t> key) {
  Outcome o;
  auto run = [&](auto r, auto verify) {
    if (!r) {
      o.error = r.error().text;
      return;
    }
    o.read = true;
    o.signingInput = r->signingInput();
    o.verify = verify(*r);
  };
  if (kind == "discovery") {
    run(ReadDiscovery(body), [&](const Discovery& d) { return d.Verify(key); });
  } else if (kind == "access") {
    run(ReadAccess(body), [&](const Access& a) { return a.VerifySig(key); });
  } else if (kind == "release") {
    run(ReadRelease(body), [&](const Release& r) { return r.Verify(key); });
  } else {
    ADD_FAILURE() << "unknown kind " << kind;
  }
  return o;
}

TEST(DocumentVectors, EveryCaseReadsSerialisesAndVerifiesAsRecorded) {
  auto cases = loadVectors("documents.json");
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto key = DecodeStdBase64(c["pub"].get<std::string>());
    ASSERT_TRUE(key);
    // The body is stored as base64, so a vector can carry bytes that would not survive inside a
    // JSON text. The decoded string lives until the call returns, and Outcome keeps copies, not
    // views into it.
    Outcome o = readAndVerify(c["kind"], b64(c["body_b64"]), *key);
    ASSERT_EQ(o.read, c["read_ok"].get<bool>()) << o.error;
    if (o.read) {
      EXPECT_EQ(o.signingInput, b64(c["signing_input_b64"]));
    } else {
      EXPECT_TRUE(o.error.starts_with("proto: ")) << o.error;
    }
    EXPECT_EQ(o.verify, c["verify"].get<bool>());
  }
}

// A test signer: the documents' rule is verify-only in the launcher, so the
// edge cases the vectors do not reach are signed here with a fixed seed.
struct Signer {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  Signer() {
    // Gives 1, 8, 15 and so on up to 218, so the seed is the same in each run and no value
    // overflows a byte.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    ed25519_sha512_public_key(pub.data(), seed.data());
  }
  std::string sign(std::string_view msg) const {
    std::array<uint8_t, 64> sig{};
    ed25519_sha512_sign(pub.data(), seed.data(), msg.size(), reinterpret_cast<const uint8_t*>(msg.data()),
                        sig.data());
    return EncodeStdBase64(sig);
  }
};

// Map keys are sorted by byte value, so "Zeta" comes before "csdev" because capitals precede small
// letters. The members themselves have a fixed order, servers before iat, whatever order they
// arrived in. The spaces in " p2 " belong to the value and stay.
TEST(Document, AccessSigningInputSortsKeysAndKeepsMemberOrder) {
  Signer s;
  auto a = ReadAccess(
      R"({"iat":1700000000,"servers":{"role:mapper":[" p2 "],"csdev":["p1"],"Zeta":[]},"sig":""})");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->signingInput(),
            R"({"servers":{"Zeta":[],"csdev":["p1"],"role:mapper":[" p2 "]},"iat":1700000000,"sig":""})");
  a->Sig = s.sign(a->signingInput());
  // Sig is filled by now, yet the check passes, so the signing input holds an empty sig whatever
  // the member contains.
  EXPECT_TRUE(a->VerifySig(s.pub));

  // Any key length other than 32 is false, never a read past the key.
  std::array<uint8_t, 31> shortKey{};
  EXPECT_FALSE(a->VerifySig(shortKey));
  EXPECT_FALSE(a->VerifySig(std::span<const uint8_t>()));
}

TEST(Document, SignatureSurvivesReencodingButNotChangedValues) {
  Signer s;
  Discovery d;
  d.Fronts = std::vector<Front>{{"2001:db8::1", 443, "", 0}, {"front.example.net", 4433, "pin=", 7}};
  d.Servers = std::vector<Server>{{"prod1", "a1b2c301", 7707, 7717, "Oakhurst - Normal & Hard", false}};
  d.MinClient = "1.2.0";
  std::string input = d.signingInput();
  EXPECT_EQ(input,
            R"({"fronts":[{"host":"2001:db8::1","port":443,"spki_pin":"","weight":0},)"
            R"({"host":"front.example.net","port":4433,"spki_pin":"pin=","weight":7}],)"
            R"("servers":[{"Name":"prod1","UUID":"a1b2c301","Game":7707,"Query":7717,)"
            R"("Label":"Oakhurst - Normal \u0026 Hard","Public":false}],"min_client":"1.2.0","sig":""})");
  std::string sig = s.sign(input);

  // Says the same as d in a different form: members reordered, keys in other letter case,
  // characters escaped, an empty spki_pin left out, and an unknown member whose 1e400 fits no
  // double. None of this reaches the signing input, so the signature made over d's input still
  // holds.
  std::string received =
      " {\"MIN_client\" : \"1.2.0\", \"extra\": {\"deep\": [1e400, null, true]},\n"
      "\"servers\":[{\"label\":\"Oakhurst - Normal \\u0026 Hard\",\"Name\":\"prod1\","
      "\"uuid\":\"a1b2c301\",\"Game\":7707,\"Query\":7717,\"Public\":false}],"
      "\"fronts\":[{\"host\":\"2001:db8::1\",\"port\":443,\"weight\":0},"
      "{\"ho\\u0073t\":\"front.example.net\",\"port\":4433,\"spki_pin\":\"pin\\u003d\",\"weight\":7}],"
      "\"sig\":\"" +
      sig + "\"}\r\n";
  auto got = ReadDiscovery(received);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->signingInput(), input);
  EXPECT_TRUE(got->Verify(s.pub));

  // A single changed value, 7 to 8, alters the signing input and so breaks the signature.
  got->Fronts->at(1).Weight = 8;
  EXPECT_FALSE(got->Verify(s.pub));
}

// Null means different things by place: a null map stays null in the signing input, whereas a null
// value inside a map becomes an empty text. U+2028 and U+0000 are written back as escapes, and the
// absent sig appears as empty.
TEST(Document, ReleaseMapsAndNullValues) {
  Signer s;
  auto r = ReadRelease(R"({"version":"1.2.18","urls":{"windows/amd64":null,"linux/amd64":"u"},)"
                       R"("sha256":null,"notes":"a\u2028b\u0000"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->signingInput(),
            R"({"version":"1.2.18","urls":{"linux/amd64":"u","windows/amd64":""},"sha256":null,)"
            R"("notes":"a\u2028b\u0000","sig":""})");
  r->Sig = s.sign(r->signingInput());
  EXPECT_TRUE(r->Verify(s.pub));
  // Standard base64 only, padded, nothing around it.
  std::string sig = r->Sig;
  // A 64-byte signature encodes to 88 characters ending in "==", so cutting two removes just the
  // padding.
  for (std::string bad : {sig + "\n", " " + sig, sig.substr(0, sig.size() - 2)}) {
    r->Sig = bad;
    EXPECT_FALSE(r->Verify(s.pub)) << bad;
  }
}

// A repeated key starts afresh and does not merge into the earlier value: the second fronts list
// has one entry whose Host is empty, not "a". Keys that differ only in case count as repeats too,
// so the final SERVERS null discards both earlier maps. A null list element gives an entry with
// zero values.
TEST(Document, LaterDuplicateReplacesWholeListsAndMaps) {
  auto d = ReadDiscovery(R"({"fronts":[{"host":"a","port":1},{"host":"b"}],"Fronts":[{"weight":3}]})");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Fronts->size(), 1u);
  EXPECT_EQ(d->Fronts->at(0).Host, "");
  EXPECT_EQ(d->Fronts->at(0).Weight, 3);

  auto a = ReadAccess(R"({"servers":{"a":["x"]},"servers":{"b":["y"]},"SERVERS":null})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Servers.has_value());

  auto n = ReadDiscovery(R"({"fronts":[null],"servers":[null],"min_client":"1","min_client":null})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->signingInput(),
            R"({"fronts":[{"host":"","port":0,"spki_pin":"","weight":0}],)"
            R"("servers":[{"Name":"","UUID":"","Game":0,"Query":0,"Label":"","Public":false}],)"
            R"("min_client":"","sig":""})");
}

TEST(Document, ReadingErrorsAreClear) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "proto: empty document"},
      {" \r\n\t", "proto: empty document"},
      {"\xEF\xBB\xBF{}", "proto: byte order mark before the document"},
      {"{} x", "proto: invalid json at offset 3: text after the document"},
      {"[]", "proto: \"document\" is not an object"},
      {"\"x\"", "proto: \"document\" is not an object"},
      {R"({"min_client":1})", "proto: \"min_client\" is not a text"},
      {R"({"fronts":{}})", "proto: \"fronts\" is not a list"},
      {R"({"fronts":[{"port":4433.0}]})", "proto: \"port\" is not an integer"},
      {R"({"fronts":[{"port":1E2}]})", "proto: \"port\" is not an integer"},
      {R"({"fronts":[{"port":"1"}]})", "proto: \"port\" is not an integer"},
      {R"({"fronts":[{"port":-9223372036854775809}]})", "proto: \"port\" is out of the integer range"},
      {R"({"servers":[{"Public":1}]})", "proto: \"Public\" is not a boolean"},
      {R"({"fronts":[{"port":01}]})", "proto: invalid json at offset 20: unexpected character '1'"},
      {R"({"fronts":[],})", "proto: invalid json at offset 13: unexpected character '}'"},
      {"{\"sig\":\"a\tb\"}", "proto: invalid json at offset 9: control character in text"},
      {R"({"sig":"\x"})", "proto: invalid json at offset 9: invalid escape in text"},
      {R"({"sig":"\u12"})", "proto: invalid json at offset 8: invalid \\u escape in text"},
      {R"({"sig":"abc)", "proto: invalid json at offset 11: unexpected end of input in text"},
      {R"({"x":tru})", "proto: invalid json at offset 8: unexpected character '}'"},
      {"{\"x\":\x01}", "proto: invalid json at offset 5: unexpected byte 0x01"},
      {R"({"x":[1,]})", "proto: invalid json at offset 8: unexpected character ']'"},
      {R"({"x":{"a" 1}})", "proto: invalid json at offset 10: unexpected character '1'"},
      {R"({"x":-})", "proto: invalid json at offset 6: unexpected character '}'"},
      {"nul", "proto: invalid json at offset 3: unexpected end of input"},
      {R"({"sig":nulL})", "proto: invalid json at offset 10: unexpected character 'L'"},
  };
  for (const auto& c : cases) {
    auto d = ReadDiscovery(c.body);
    ASSERT_FALSE(d) << c.body;
    EXPECT_EQ(d.error().text, c.error) << c.body;
  }
}

// The unclosed case puts the wrong brace after 5 bytes of prefix and 2,000,000 brackets, hence
// offset 2000005. Skipping an ignored value must not use a call frame per bracket, or input like
// this would overflow the stack. The balanced case shows that the member after the nest is still
// read.
TEST(Document, DeepNestingInIgnoredMembersNeverExhaustsTheStack) {
  std::string deep(2'000'000, '[');
  auto bad = ReadAccess("{\"x\":" + deep + "}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "proto: invalid json at offset 2000005: unexpected character '}'");

  std::string nested = "{\"x\":" + std::string(200'000, '[') + std::string(200'000, ']') + ",\"iat\":5}";
  auto ok = ReadAccess(nested);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->Iat, 5);
}

TEST(Document, TextRepairAndEscapes) {
  struct Case {
    std::string raw;   // between the quotes of "notes"
    std::string want;  // the text read
  } cases[] = {
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\ud83d\\u0041",
       "\xEF\xBF\xBD"
       "A"},
      {"\\udc00x",
       "\xEF\xBF\xBD"
       "x"},
      {"\\ud800\\ud800\\udc00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\x7F\\/\\\\", "\x7F/\\"},
  };
  for (const auto& c : cases) {
    auto r = ReadRelease("{\"notes\":\"" + c.raw + "\"}");
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(r->Notes, c.want) << c.raw;
  }
  // Keys are repaired and decoded the same way before they are matched.
  auto r = ReadRelease(R"({"\u006eotes":"n","vers\u0069on":"v"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Notes, "n");
  EXPECT_EQ(r->Version, "v");
}

// The result is an index into the candidate list, or -1. An exact match wins over an earlier one
// that differs in case, so "Name" gives 1; with no exact match the first that fits by case wins,
// so "NAME" gives 0.
TEST(Document, KeysMatchExactlyFirstThenByLetterCase) {
  EXPECT_EQ(MatchKey("sig", {"sig"}), 0);
  EXPECT_EQ(MatchKey("SIG", {"sig"}), 0);
  EXPECT_EQ(MatchKey("\xC5\xBFig", {"sig"}), 0);                // U+017F, a case form of s
  EXPECT_EQ(MatchKey("sp\xE2\x84\xAAi_pin", {"spki_pin"}), 0);  // U+212A, a case form of k
  EXPECT_EQ(MatchKey("si", {"sig"}), -1);
  EXPECT_EQ(MatchKey("s\xC3\xAFg", {"sig"}), -1);
  EXPECT_EQ(MatchKey("Name", {"name", "Name"}), 1);
  EXPECT_EQ(MatchKey("NAME", {"name", "Name"}), 0);
}

TEST(JsonWriter, EscapesTextsByTheFixedRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\x7F\xC2\x85\xC2\xA0\xEF\xBB\xBF\xF0\x9F\x98\x80/",
       "\"\x7F\xC2\x85\xC2\xA0\xEF\xBB\xBF\xF0\x9F\x98\x80/\""},
      {"a\xFF"
       "b\xE2\x82",
       R"("a\ufffdb\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The caller never writes separators. The chain covers the places where they could go wrong: a
// value right after a key, empty containers, and a value following a closed object or a Raw piece.
// Both ends of the 64-bit range are included because negating the lowest value would overflow.
TEST(JsonWriter, PlacesCommasAndColons) {
  JsonWriter w;
  w.BeginObject()
      .Key("a")
      .BeginArray()
      .Int(INT64_MIN)
      .Int(INT64_MAX)
      .Int(0)
      .Int(-5)
      .EndArray()
      .Key("b")
      .BeginObject()
      .EndObject()
      .Key("c")
      .BeginArray()
      .EndArray()
      .Key("d")
      .Null()
      .Key("e")
      .Bool(true)
      .Key("f")
      .BeginArray()
      .BeginObject()
      .Key("x")
      .Bool(false)
      .EndObject()
      .Raw("[1]")
      .String("s")
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"a":[-9223372036854775808,9223372036854775807,0,-5],"b":{},"c":[],"d":null,"e":true,)"
            R"("f":[{"x":false},[1],"s"]})");
}

TEST(Base64, DecodingIsStrict) {
  EXPECT_EQ(asText(*DecodeStdBase64("aGk=")), "hi");
  EXPECT_EQ(asText(*DecodeStdBase64("")), "");
  EXPECT_EQ(asText(*DecodeRawURLBase64("aGk")), "hi");
  EXPECT_EQ(asText(*DecodeRawURLBase64("-_8")), "\xFB\xFF");
  // "aGl=" has the right shape but is refused for its spare bits: two bytes fill 16 of the 18
  // bits, and l ends in 01 where k ends in 00. Accepting it would give "hi" a second spelling.
  for (const char* bad : {"aGk", "aGk==", "aG=k", "aGl=", "aG k=", "aGk=\n", "-_8=", "=aGk"}) {
    EXPECT_FALSE(DecodeStdBase64(bad)) << bad;
  }
  // "a" and "abcde" leave one character over after groups of four, and its 6 bits cannot make up a
  // byte.
  for (const char* bad : {"aGk=", "aGl", "+/8", "a", "aGk\n", "aGk.", "abcde"}) {
    EXPECT_FALSE(DecodeRawURLBase64(bad)) << bad;
  }
  EXPECT_EQ(EncodeStdBase64(std::string_view("hi")), "aGk=");
  EXPECT_EQ(EncodeRawURLBase64(std::string_view("\xFB\xFF")), "-_8");
}

}  // namespace
}  // namespace tarn::proto
