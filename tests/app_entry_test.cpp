// The entry's own pieces: the token source and its two hooks, and the server
// views with their local ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/redact.h"
#include "app/tokensource.h"
#include "base/log.h"
#include "app/views.h"
#include "proto/table.h"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;

// A folder for one test, removed with its contents when the object goes. It must not be copied:
// the copy's destructor would remove the folder under the original.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("tarn-entry-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller goes on. Binary mode keeps "\r\n" as those two bytes on Windows too.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Where the tests keep a token file: relay.token in a folder of its own.
struct TokenFile {
  TempDir dir;
  std::string path = (dir.path / "relay.token").string();
};

// Searched for inside the captured log, since a stamp comes before the text.
const std::string rejectedLine = "launcher: stored sign-in was rejected by the portal - please sign in again";

// newTokenSource gives back a function, and calling it yields the token. A non-empty text is
// returned with its blanks kept; otherwise the file is read at the call and trimmed at both ends.
// A missing file or an empty path yields the empty string, not an error.
TEST(TokenSource, TextWinsElseTheFileIsReadAnewAndTrimmed) {
  const TokenFile t;
  const std::string& file = t.path;
  struct Case {
    const char* name;
    std::string text, filePath;
    std::optional<std::string> content;  // none: no file
    std::string want;
  } cases[] = {
      {"text as given, untrimmed", " tok.sig ", file, "stored.sig", " tok.sig "},
      {"file trimmed", "", file, "\r\n\t stored.sig \n", "stored.sig"},
      {"empty file", "", file, "", ""},
      {"missing file", "", file, std::nullopt, ""},
      {"no file path", "", "", "stored.sig", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without content needs the file absent. Removing one that isn't there is no error.
    fs::remove(file);
    if (c.content) write(file, *c.content);
    EXPECT_EQ(newTokenSource(c.text, c.filePath)(), c.want);
  }

  // A sign-in between two calls is seen by the next one.
  auto src = newTokenSource("", file);
  write(file, "first.sig\n");
  EXPECT_EQ(src(), "first.sig");
  write(file, "second.sig\n");
  EXPECT_EQ(src(), "second.sig");
}

// The stored and the rejected token are compared trimmed: "  abc.sig\n" and "abc.sig " both come
// down to "abc.sig". If the file holds "new.sig" by then, the rejection of "abc.sig" is out of
// date and must not throw the new sign-in away. The .name file goes or stays together with the
// token.
TEST(RejectionHook, DeletesOnlyTheStoredTokenThatWasRejected) {
  const TokenFile t;
  const std::string& file = t.path;
  struct Case {
    const char* name;
    std::string text, filePath;
    std::string stored;
    std::string rejected;
    bool deleted;
  } cases[] = {
      {"stored token rejected", "", file, "  abc.sig\n", "abc.sig ", true},
      {"signed in again meanwhile", "", file, "new.sig", "abc.sig", false},
      {"token from -token", "abc.sig", file, "abc.sig", "abc.sig", false},
      {"no token file", "", "", "abc.sig", "abc.sig", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, c.stored);
    write(file + ".name", "Rook");
    testing::internal::CaptureStderr();
    newRejectionHook(c.text, c.filePath)(c.rejected);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!fs::exists(file), c.deleted);
    EXPECT_EQ(!fs::exists(file + ".name"), c.deleted);
    EXPECT_EQ(log.find(rejectedLine) != std::string::npos, c.deleted) << log;
  }

  // An unreadable (here: missing) file is left to itself, the name too.
  fs::remove(file);
  write(file + ".name", "Rook");
  newRejectionHook("", file)("abc.sig");
  EXPECT_TRUE(fs::exists(file + ".name"));
}

TEST(RequestHook, BearerOnlyWithAToken) {
  for (std::string tok : {"abc.sig", ""}) {
    httpc::Request req;
    // An empty token must add no header at all, not a "Bearer " with nothing behind it.
    newRequestHook([tok] { return tok; })(req);
    if (tok.empty()) {
      EXPECT_TRUE(req.headers.empty());
    } else {
      ASSERT_EQ(req.headers.size(), 1u);
      EXPECT_EQ(req.headers[0].first, "Authorization");
      EXPECT_EQ(req.headers[0].second, "Bearer abc.sig");
    }
  }
}

// A positive base puts a flow at base plus its flow number, so with base 20000 flow 3 gets port
// 20003. Zero and negative bases keep the table's ports, with browse at the game port plus one.
TEST(PlanServers, ViewsInTableOrderWithTheirLocalPorts) {
  const auto& m = proto::Baked();
  for (int64_t base : {0, -5, 20000}) {
    SCOPED_TRACE(base);
    ServerPlan p = planServers(base);
    ASSERT_EQ(p.views.size(), proto::Table.size());
    ASSERT_EQ(p.localPorts.size(), static_cast<size_t>(m.NumFlows()));
    for (size_t i = 0; i < proto::Table.size(); ++i) {
      const auto& row = proto::Table[i];
      const auto& v = p.views[i];
      EXPECT_EQ(v.Name, row.Name);
      EXPECT_EQ(v.Label, row.Label);
      EXPECT_EQ(v.Project, proto::ProjectKey(row.Name));
      EXPECT_EQ(v.Public, row.Public);
      int idx = static_cast<int>(i);
      int game = m.Flow(idx, proto::KindGame), qry = m.Flow(idx, proto::KindQuery),
          browse = m.Flow(idx, proto::KindBrowse);
      if (base > 0) {
        EXPECT_EQ(v.LocalGame, base + game);
        EXPECT_EQ(v.LocalQry, base + qry);
        EXPECT_EQ(p.localPorts[browse], base + browse);
      } else {
        EXPECT_EQ(v.LocalGame, row.Game);
        EXPECT_EQ(v.LocalQry, row.Query);
        EXPECT_EQ(p.localPorts[browse], row.Game + 1);
      }
      EXPECT_EQ(p.localPorts[game], v.LocalGame);
      EXPECT_EQ(p.localPorts[qry], v.LocalQry);
    }
  }
}

// The log tail as the diagnostics show it: the secrets the launcher holds
// (token, key, the stored sign-in's name) and anything shaped like a token
// or key are gone; ordinary lines stay as they were.
TEST(Redact, LogTailKeepsNoSecrets) {
  TempDir dir;
  const std::string tokenFile = (dir.path / "relay.token").string();
  const std::string stored = "eyJzaWQiOiI3NjU2MTE5OCJ9.c3RvcmVkLXNpZ25hdHVyZS1zdG9yZWQtc2lnbmF0dXJl";
  // Has no token shape, so its removal has to come from the list of known secrets. unknownToken
  // below is the other way round: it isn't in that list and must be caught by its form.
  const std::string given = "given-token-text-without-shape";
  const std::string psk = "dev psk 42";
  const std::string name = "Diag Player";
  write(tokenFile, stored + "\n");
  write(tokenFile + ".name", name);
  // The stored token and the name are not passed in but read from the two files, which must be
  // written first.
  const auto secrets = knownSecrets(given, tokenFile, psk);

  const std::string unknownToken =
      "eyJhbGciOiJFZERTQSJ9.QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3";
  struct Case {
    std::string line, gone;  // gone: "" when the line must stay as it is
  } cases[] = {
      {"tunnel: auth with " + given, given},
      {"discovery: token " + stored + " refused", stored},
      {"dev: using psk=" + psk + " for the front", psk},
      {"portal: signed in as " + name + ".", name},
      {"httpc: Authorization: Bearer " + unknownToken, unknownToken},
      {"old: " + unknownToken + " was stored", unknownToken},
      {"key: 0f1e2d3c4b5a69788796a5b4c3d2e1f0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"tunnel: connected", ""},
      {"TARN Launcher v1.2.17", ""},
      {"tunnel: dialing relay.example.net:443 (pin sha256)", ""},
      {"TARN Launcher running - control panel: http://127.0.0.1:7779/", ""},
  };
  for (const auto& c : cases) logLine(c.line);
  const auto tail = logTail();
  // The tail may also hold lines logged before this test, so the rows are found by counting back
  // from its end. With 50 lines in it and 11 rows, row 0 is tail[39].
  ASSERT_GE(tail.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string& raw = tail[tail.size() - std::size(cases) + i];
    ASSERT_TRUE(raw.ends_with(c.line)) << raw;  // the tail keeps the lines as written
    const std::string shown = redact(raw, secrets);
    SCOPED_TRACE(shown);
    if (c.gone.empty()) {
      EXPECT_EQ(shown, raw);
    } else {
      EXPECT_EQ(shown.find(c.gone), std::string::npos);
      EXPECT_NE(shown.find("[redacted]"), std::string::npos);
      for (const auto& s : secrets) EXPECT_EQ(shown.find(s), std::string::npos) << s;
    }
  }
}

// The tail is a fixed ring of the last lines.
TEST(Redact, LogTailHoldsTheLastFifty) {
  for (int i = 0; i < 120; ++i) logLine("line " + std::to_string(i));
  const auto tail = logTail();
  ASSERT_EQ(tail.size(), kLogTailLines);
  EXPECT_TRUE(tail.front().ends_with(" line 70")) << tail.front();
  EXPECT_TRUE(tail.back().ends_with(" line 119")) << tail.back();
}

}  // namespace
}  // namespace tarn::app
