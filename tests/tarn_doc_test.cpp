#include <gtest/gtest.h>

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

TEST(TarnDoc, BadUsageExitsTwo) {
  std::string path = writeTemp("empty.json", "{}");
  for (std::string args :
       {std::string(""), "'" + path + "'", "-kind nonsense '" + path + "'", "-kind token '" + path + "'",
        "-kind token -pub AAAA -now soon '" + path + "'", "-kind discovery -now 5 '" + path + "'",
        "-kind discovery -pub '%%' '" + path + "'", "-kind discovery -bogus '" + path + "'",
        std::string("-kind discovery a b")}) {
    EXPECT_EQ(tarnDoc(args).status, 2) << args;
  }
  EXPECT_EQ(tarnDoc("-kind discovery /nonexistent/doc.json").status, 1);
}

}  // namespace
