#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "proto/base64.h"
#include "support/build_paths.h"
#include "support/vectors.h"

namespace {

using tarn::testsupport::loadVectors;

std::string writeTemp(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + "tarn_doc_test_" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs tarn-doc through the shell with args (already quoted where needed).
RunResult tarnDoc(const std::string& args) {
  std::string cmd = std::string("'") + tarn::build::docExe() + "' " + args + " 2>/dev/null";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string bytesOfB64(const std::string& s) {
  auto b = tarn::proto::DecodeStdBase64(s);
  return std::string(b->begin(), b->end());
}

std::string readAll(const std::string& path) {
  std::ostringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  return ss.str();
}

// A fresh folder for keys made by one test.
std::string keyDir(const std::string& name) {
  std::string dir = testing::TempDir() + "tarn_doc_test_keys_" + name;
  std::system(("rm -rf '" + dir + "'").c_str());
  return dir;
}

// The plain document of kind as the vectors serve it.
std::string plainDocument(const std::string& kind) {
  for (const auto& c : loadVectors("documents.json"))
    if (c["name"] == kind + ": plain document, as served") return bytesOfB64(c["body_b64"]);
  ADD_FAILURE() << "no plain " << kind << " document";
  return "";
}

TEST(TarnDoc, ChecksDocumentVectors) {
  auto cases = loadVectors("documents.json");
  for (const char* wanted : {"discovery: plain document, as served",
                             "discovery: \"servers\" as [] where the signature was made over the absent form",
                             "discovery: byte order mark before the document, reading fails",
                             "discovery: verified with a 31-byte key", "access: plain document, as served",
                             "release: plain document, as served", "release: notes changed after signing"}) {
    SCOPED_TRACE(wanted);
    auto it = std::find_if(cases.begin(), cases.end(), [&](const auto& c) { return c["name"] == wanted; });
    ASSERT_NE(it, cases.end());
    const auto& c = *it;
    std::string path = writeTemp("doc.json", bytesOfB64(c["body_b64"]));
    RunResult r = tarnDoc("-kind " + c["kind"].get<std::string>() +
                          " -signing-input -pub=" + c["pub"].get<std::string>() + " '" + path + "'");
    bool verify = c["verify"];
    EXPECT_EQ(r.status, verify ? 0 : 1) << r.out;
    if (c["read_ok"].get<bool>()) {
      EXPECT_NE(r.out.find("reads: yes\nsigning input: " + c["signing_input_b64"].get<std::string>() + "\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find(verify ? "verifies: yes\n" : "verifies: no\n"), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(r.out.starts_with("reads: no\nproto: ")) << r.out;
    }
  }
  // Without a key it only reads.
  std::string path = writeTemp("plain.json", bytesOfB64(cases[0]["body_b64"]));
  RunResult r = tarnDoc("--kind=discovery < '" + path + "' -");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "reads: yes\n");
}

TEST(TarnDoc, ChecksTokensFromStandardInput) {
  auto doc = loadVectors("tokens.json");
  std::string pub = doc["pub"];
  for (const auto& c : doc["cases"]) {
    std::string name = c["name"];
    if (name != "valid token" && name != "exp equal to now" && name != "no dot") continue;
    SCOPED_TRACE(name);
    std::string path = writeTemp("token.txt", c["token"].get<std::string>() + "\n");
    RunResult r = tarnDoc("-kind token -pub " + pub + " -now " +
                          std::to_string(c["now_unix"].get<int64_t>()) + " - < '" + path + "'");
    if (c["ok"].get<bool>()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "verifies: yes\nsid: \"player1\"\niat: 1699999940\nexp: 1700003600\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "verifies: no\n" + c["error"].get<std::string>() + "\n");
    }
  }
}

// What an operator makes is what the launcher takes: a key from keygen,
// every kind of document signed by sign and a token from mint verify with
// the new public key.
TEST(TarnDoc, KeygenSignAndMintRoundTrip) {
  const std::string dir = keyDir("round_trip");
  RunResult made = tarnDoc("keygen '" + dir + "' community");
  ASSERT_EQ(made.status, 0);
  const std::string pub = made.out.substr(0, made.out.find('\n'));
  EXPECT_EQ(readAll(dir + "/community.pub"), pub + "\n");
  ASSERT_EQ(tarn::proto::DecodeStdBase64(pub).value_or(tarn::proto::Bytes{}).size(), 32u) << made.out;
  struct stat st {};
  ASSERT_EQ(stat((dir + "/community.seed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A key is never made twice under one name.
  const std::string seed = readAll(dir + "/community.seed");
  RunResult again = tarnDoc("keygen '" + dir + "' community");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(readAll(dir + "/community.seed"), seed);

  for (std::string kind : {"discovery", "access", "release"}) {
    SCOPED_TRACE(kind);
    // Signed as received (unknown members, white space, another key's
    // signature) and then again from standard input: the output is stable.
    RunResult signedDoc = tarnDoc("sign -kind " + kind + " -key '" + dir + "/community.seed' '" +
                                  writeTemp("plain.json", plainDocument(kind)) + "'");
    ASSERT_EQ(signedDoc.status, 0);
    const std::string path = writeTemp("signed.json", signedDoc.out);
    EXPECT_EQ(tarnDoc("-kind " + kind + " -pub " + pub + " '" + path + "'").out,
              "reads: yes\nverifies: yes\n");
    EXPECT_EQ(tarnDoc("sign --kind=" + kind + " --key='" + dir + "/community.seed' - < '" + path + "'").out,
              signedDoc.out);
  }

  RunResult token = tarnDoc("mint -key '" + dir + "/community.seed' -sid player7 -ttl 3600");
  ASSERT_EQ(token.status, 0);
  RunResult checked = tarnDoc("-kind token -pub " + pub + " - < '" + writeTemp("minted", token.out) + "'");
  EXPECT_EQ(checked.status, 0);
  EXPECT_NE(checked.out.find("sid: \"player7\"\n"), std::string::npos) << checked.out;
}

// A document that is not a sound one of its kind, or a key file that holds
// no key, is refused: status 1 and nothing printed.
TEST(TarnDoc, SignRefusesWhatWouldNotServe) {
  const std::string dir = keyDir("refusals");
  ASSERT_EQ(tarnDoc("keygen '" + dir + "' k").status, 0);
  const std::string seed = dir + "/k.seed";
  const std::string notKey = writeTemp("not_a_key", "c2hvcnQ=\n");
  const std::string digest(64, 'a');
  const std::string release =
      R"({"version":"1.3","urls":{"linux/amd64":"https://r.example/l"},"sha256":{"linux/amd64":")";
  struct Case {
    const char* name;
    std::string kind, key, doc;
  } cases[] = {
      {"an access document as discovery", "discovery", seed, plainDocument("access")},
      {"a discovery document as a release", "release", seed, plainDocument("discovery")},
      {"a discovery document as access", "access", seed, plainDocument("discovery")},
      {"not JSON", "discovery", seed, "fronts: none"},
      {"a front without a port", "discovery", seed, R"({"fronts":[{"host":"f.example"}]})"},
      {"a pin that is no digest", "discovery", seed,
       R"({"fronts":[{"host":"f","port":1,"spki_pin":"QUJD"}]})"},
      {"an upper-case digest", "release", seed, release + std::string(64, 'A') + "\"}}"},
      {"a download without a digest", "release", seed,
       R"({"version":"1.3","urls":{"linux/amd64":"https://r/l"}})"},
      {"a version that is no version", "release", seed, release + digest + "\"},\"version\":\"next\"}"},
      {"a key file without a key", "release", notKey, release + digest + "\"}}"},
      {"the public half as the key", "release", dir + "/k.pub", release + digest + "\"}}"},
      {"no key file", "release", dir + "/missing.seed", release + digest + "\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r =
        tarnDoc("sign -kind " + c.kind + " -key '" + c.key + "' '" + writeTemp("refused.json", c.doc) + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  // The sound release of the table signs.
  EXPECT_EQ(tarnDoc("sign -kind release -key '" + seed + "' '" +
                    writeTemp("ok.json", release + digest + "\"}}") + "'")
                .status,
            0);
}

TEST(TarnDoc, BadUsageExitsTwo) {
  std::string path = writeTemp("empty.json", "{}");
  for (std::string args : {std::string(""),
                           "'" + path + "'",
                           "-kind nonsense '" + path + "'",
                           "-kind token '" + path + "'",
                           "-kind token -pub AAAA -now soon '" + path + "'",
                           "-kind discovery -now 5 '" + path + "'",
                           "-kind discovery -pub '%%' '" + path + "'",
                           "-kind discovery -bogus '" + path + "'",
                           std::string("-kind discovery a b"),
                           std::string("keygen only-a-folder"),
                           std::string("keygen d ../up"),
                           std::string("keygen d .hidden"),
                           "sign -kind token -key k '" + path + "'",
                           "sign -kind discovery '" + path + "'",
                           "sign -key k '" + path + "'",
                           std::string("sign -kind access -key k"),
                           std::string("mint -key k -sid s"),
                           std::string("mint -key k -sid s -ttl 0"),
                           std::string("mint -key k -sid '' -ttl 60"),
                           std::string("mint -key k -sid s -ttl soon"),
                           std::string("mint -key k -sid s -ttl 60 extra")}) {
    EXPECT_EQ(tarnDoc(args).status, 2) << args;
  }
  EXPECT_EQ(tarnDoc("-kind discovery /nonexistent/doc.json").status, 1);
}

}  // namespace
