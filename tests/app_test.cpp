/*
 * Checks how the launcher turns its build values, environment variables and command line into
 * settings, how it decides whether a package owns its copy, and how it sets up its log. Defaults
 * come first, from the environment or else the build, and parseOptions applies the arguments over
 * them, so the command line wins. The tests change process-wide state, namely environment
 * variables and the log output, and the log fixture resets the output around its tests. Outside
 * Windows, the last part runs the built launcher through a shell and checks its exit status and
 * messages.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/env.h"
#include "app/logsetup.h"
#include "app/options.h"
#include "app/package.h"
#include "base/log.h"
#include "build_settings.h"
#include "support/build_paths.h"
#include "support/scratch.h"

namespace tarn::app {
namespace {

using testing_support::EnvVar;
using testing_support::readAll;
using testing_support::TempDir;

namespace fs = std::filesystem;

// --- options ----------------------------------------------------------------

Options fixedDefaults() {
  // Set by hand rather than taken from optionDefaults, so the expected results and the usage text
  // don't depend on the environment or the build.
  Options o;
  o.discoveryPub = "a2V5";
  o.accessURL = "https://portal.tarn.example/launcher/access.json";
  o.tokenFile = "/home/p/.config/tarn-launcher/relay.token";
  o.knockPort = 8444;
  return o;
}

// The whole complaint for a rejected -ui address, with the address quoted as it was typed. It adds
// no escapes, so it suits addresses without quotes or backslashes. The program test looks for the
// same text on standard error.
std::string notLoopback(const std::string& addr) {
  return "invalid value \"" + addr +
         "\" for flag -ui: the control panel listens on a loopback address only (127.0.0.1:PORT or "
         "[::1]:PORT)";
}

// Each row is parsed over the same defaults and the whole Options value is compared, so an option
// that also changed some other field would fail its row. A text option takes the next argument
// whatever it looks like: "-front -portable" sets front to "-portable". A boolean takes a value
// only after "=", so in "-browser false" the word false is the first plain argument and ends the
// parsing, with browser left true.
TEST(Options, ParseTable) {
  using K = ParseResult::Kind;
  // Integers take their base from the prefix: 0x10 is 16, 0o17 and 017 are both 1*8+7 = 15, 0b101
  // is 5. That is why 08 is a parse error, 8 being no octal digit. One past the int64_t maximum
  // gets a complaint of its own, value out of range.
  struct Case {
    std::vector<std::string> args;
    K kind;
    // Left null in the help and error rows, where no options are compared, so it must not be
    // called there.
    std::function<void(Options&)> want;  // applied to the defaults; ok only
    std::string complaint;
  } cases[] = {
      {{}, K::ok, [](Options&) {}, ""},
      // one or two dashes, "=value" or the next argument
      {{"-front", "h:1"}, K::ok, [](Options& o) { o.front = "h:1"; }, ""},
      {{"--front=h:1"}, K::ok, [](Options& o) { o.front = "h:1"; }, ""},
      {{"--front", "h:1"}, K::ok, [](Options& o) { o.front = "h:1"; }, ""},
      {{"-front=a=b"}, K::ok, [](Options& o) { o.front = "a=b"; }, ""},
      {{"-discovery-pub="}, K::ok, [](Options& o) { o.discoveryPub = ""; }, ""},
      {{"-access-url", ""}, K::ok, [](Options& o) { o.accessURL = ""; }, ""},
      {{"-token", "  tok \n"}, K::ok, [](Options& o) { o.token = "  tok \n"; }, ""},
      {{"-ui", "127.0.0.1:1", "-ui", "[::1]:0"}, K::ok, [](Options& o) { o.ui = "[::1]:0"; }, ""},
      {{"-ui=127.9.8.7:7779"}, K::ok, [](Options& o) { o.ui = "127.9.8.7:7779"; }, ""},
      {{"-front", "-portable"}, K::ok, [](Options& o) { o.front = "-portable"; }, ""},
      // booleans
      {{"-browser"}, K::ok, [](Options& o) { o.browser = true; }, ""},
      {{"--no-browser", "-portable", "-uninstall", "-update"},
       K::ok,
       [](Options& o) { o.noBrowser = o.portable = o.uninstall = o.update = true; },
       ""},
      {{"-browser", "-browser=false"}, K::ok, [](Options&) {}, ""},
      {{"-browser", "false"}, K::ok, [](Options& o) { o.browser = true; }, ""},
      {{"-browser", "word", "-portable"}, K::ok, [](Options& o) { o.browser = true; }, ""},
      // integers
      {{"-localbase", "20000"}, K::ok, [](Options& o) { o.localbase = 20000; }, ""},
      {{"-localbase", "-5"}, K::ok, [](Options& o) { o.localbase = -5; }, ""},
      {{"-localbase=+7"}, K::ok, [](Options& o) { o.localbase = 7; }, ""},
      {{"-knock-port=0x10"}, K::ok, [](Options& o) { o.knockPort = 16; }, ""},
      {{"-knock-port=0X1f"}, K::ok, [](Options& o) { o.knockPort = 31; }, ""},
      {{"-knock-port", "0o17"}, K::ok, [](Options& o) { o.knockPort = 15; }, ""},
      {{"-knock-port", "017"}, K::ok, [](Options& o) { o.knockPort = 15; }, ""},
      {{"-knock-port", "0b101"}, K::ok, [](Options& o) { o.knockPort = 5; }, ""},
      {{"-knock-port", "-0x10"}, K::ok, [](Options& o) { o.knockPort = -16; }, ""},
      {{"-knock-port", "0"}, K::ok, [](Options& o) { o.knockPort = 0; }, ""},
      {{"-localbase=9223372036854775807"}, K::ok, [](Options& o) { o.localbase = 9223372036854775807; }, ""},
      {{"-localbase=-9223372036854775808"}, K::ok, [](Options& o) { o.localbase = INT64_MIN; }, ""},
      // where parsing stops
      {{"-uninstall", "--", "-portable"}, K::ok, [](Options& o) { o.uninstall = true; }, ""},
      {{"-portable", "-", "-uninstall"}, K::ok, [](Options& o) { o.portable = true; }, ""},
      {{"word", "-portable"}, K::ok, [](Options&) {}, ""},
      {{"", "-portable"}, K::ok, [](Options&) {}, ""},
      {{"-portable", "word", "-nope"}, K::ok, [](Options& o) { o.portable = true; }, ""},
      // help
      {{"-h"}, K::help, nullptr, ""},
      {{"-help"}, K::help, nullptr, ""},
      {{"--help"}, K::help, nullptr, ""},
      {{"-portable", "-h", "-nope"}, K::help, nullptr, ""},
      // complaints
      {{"-foo"}, K::error, nullptr, "flag provided but not defined: -foo"},
      {{"--foo=1"}, K::error, nullptr, "flag provided but not defined: -foo"},
      {{"-Browser"}, K::error, nullptr, "flag provided but not defined: -Browser"},
      {{"-localbase", "abc"}, K::error, nullptr, R"(invalid value "abc" for flag -localbase: parse error)"},
      {{"-localbase="}, K::error, nullptr, R"(invalid value "" for flag -localbase: parse error)"},
      {{"-localbase=08"}, K::error, nullptr, R"(invalid value "08" for flag -localbase: parse error)"},
      {{"-localbase=0x"}, K::error, nullptr, R"(invalid value "0x" for flag -localbase: parse error)"},
      {{"-localbase= 1"}, K::error, nullptr, R"(invalid value " 1" for flag -localbase: parse error)"},
      {{"-localbase=1_000"}, K::error, nullptr, R"(invalid value "1_000" for flag -localbase: parse error)"},
      {{"-knock-port=9223372036854775808"},
       K::error,
       nullptr,
       R"(invalid value "9223372036854775808" for flag -knock-port: value out of range)"},
      {{"-browser=maybe"},
       K::error,
       nullptr,
       R"(invalid boolean value "maybe" for flag -browser: parse error)"},
      {{"-browser="}, K::error, nullptr, R"(invalid boolean value "" for flag -browser: parse error)"},
      {{"-ui"}, K::error, nullptr, "flag needs an argument: -ui"},
      // the control panel answers this machine's programs only
      {{"-ui", "0.0.0.0:7779"}, K::error, nullptr, notLoopback("0.0.0.0:7779")},
      {{"-ui", ":7779"}, K::error, nullptr, notLoopback(":7779")},
      {{"-ui", "[::]:7779"}, K::error, nullptr, notLoopback("[::]:7779")},
      {{"-ui", "192.168.1.10:7779"}, K::error, nullptr, notLoopback("192.168.1.10:7779")},
      {{"-ui", "localhost:7779"}, K::error, nullptr, notLoopback("localhost:7779")},
      {{"-ui", "[::ffff:127.0.0.1]:7779"}, K::error, nullptr, notLoopback("[::ffff:127.0.0.1]:7779")},
      {{"-ui", "127.0.0.1"}, K::error, nullptr, notLoopback("127.0.0.1")},
      {{"-portable", "--knock-port"}, K::error, nullptr, "flag needs an argument: -knock-port"},
      {{"---front"}, K::error, nullptr, "bad flag syntax: ---front"},
      {{"-=x"}, K::error, nullptr, "bad flag syntax: -=x"},
  };
  const Options defaults = fixedDefaults();
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    ParseResult r = parseOptions(c.args, defaults);
    ASSERT_EQ(r.kind, c.kind) << label << " complaint: " << r.complaint;
    EXPECT_EQ(r.complaint, c.complaint) << label;
    if (c.kind == K::ok) {
      Options want = defaults;
      c.want(want);
      EXPECT_EQ(r.opts, want) << label;
    }
  }
}

// The installed copy gets the player's options without the relay token.
TEST(Options, WithoutOption) {
  using V = std::vector<std::string>;
  // The cut follows the same reading of the arguments as the parser. In "-front -token -update"
  // the -token is the value of -front and stays; after "--" or a first plain word nothing is an
  // option, so a later "-token t" stays too. Repeats all go, with their values, and a final -token
  // without a value goes alone.
  struct Case {
    V args, want;
  } cases[] = {
      {{"-token", "t", "-portable"}, {"-portable"}},
      {{"-portable", "--token=t", "-ui", "127.0.0.1:1"}, {"-portable", "-ui", "127.0.0.1:1"}},
      {{"-token=", "-token", "a", "--token", "b"}, {}},
      {{"-front", "-token", "-update"}, {"-front", "-token", "-update"}},
      {{"-browser", "-token", "t"}, {"-browser"}},
      {{"-token-file", "f", "-token", "t"}, {"-token-file", "f"}},
      {{"-update", "--", "-token", "t"}, {"-update", "--", "-token", "t"}},
      {{"word", "-token", "t"}, {"word", "-token", "t"}},
      {{"-token"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withoutOption(c.args, "token"), c.want) << testing::PrintToString(c.args);
}

TEST(Options, BooleanSpellings) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = parseOptions(std::vector<std::string>{"-portable=" + t}, Options{});
    ASSERT_EQ(r.kind, ParseResult::Kind::ok) << t;
    EXPECT_TRUE(r.opts.portable) << t;
  }
  // Starts out true, so that a false spelling has to change the value to pass.
  Options on;
  on.portable = true;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = parseOptions(std::vector<std::string>{"--portable=" + f}, on);
    ASSERT_EQ(r.kind, ParseResult::Kind::ok) << f;
    EXPECT_FALSE(r.opts.portable) << f;
  }
  for (std::string bad : {"yes", "on", "tRUE", "2"}) {
    auto r = parseOptions(std::vector<std::string>{"-update=" + bad}, Options{});
    EXPECT_EQ(r.kind, ParseResult::Kind::error) << bad;
  }
}

TEST(Options, UsageListsEveryOptionAlphabetically) {
  // The lines for -front, -localbase, -token and the booleans have no default note, since those
  // defaults are empty, zero or false. Text defaults stand in quotes and numbers stand bare. The
  // description follows on a line of its own, after four spaces and a tab.
  const std::string want =
      "Usage of tarn-launcher:\n"
      "  -access-url string\n"
      "    \tsigned per-server DEV access doc URL (empty = DEV tiles never shown) "
      "(default \"https://portal.tarn.example/launcher/access.json\")\n"
      "  -browser\n"
      "    \tforce system-browser mode (skip the native window)\n"
      "  -discovery-pub string\n"
      "    \tbase64 Ed25519 public key for the discovery doc (empty = discovery off, static "
      "-front only) (default \"a2V5\")\n"
      "  -front string\n"
      "    \tstatic terminator host:port (fallback)\n"
      "  -knock-port int\n"
      "    \tfront UDP port-knock port (0 = no knock) (default 8444)\n"
      "  -localbase int\n"
      "    \tDEV/TEST: mirror onto base+flow instead of the real ports\n"
      "  -no-browser\n"
      "    \tdon't auto-open the browser (headless/testing)\n"
      "  -portable\n"
      "    \trun in place - skip the Windows self-install step\n"
      "  -token string\n"
      "    \tper-player relay token (overrides PSK; else TARN_TOKEN or the token file)\n"
      "  -token-file string\n"
      "    \tpath to a stored relay token (default "
      "\"/home/p/.config/tarn-launcher/relay.token\")\n"
      "  -ui string\n"
      "    \tlocal control-panel address (default \"127.0.0.1:7779\")\n"
      "  -uninstall\n"
      "    \tremove the installed launcher, shortcuts and uninstall entry (Windows)\n"
      "  -update\n"
      "    \tinternal: self-update handoff - wait out the exiting instance, then install\n";
  EXPECT_EQ(usage(fixedDefaults()), want);

  // Zero defaults are not shown; negative integers are; texts are quoted with escapes.
  Options o;
  // ui is the one field of a plain Options whose default would be shown, so clearing it leaves
  // just the two set below.
  o.ui.clear();
  o.localbase = -3;
  o.front = "a\"b";
  std::string u = usage(o);
  size_t shown = 0;
  for (size_t at = u.find("(default"); at != std::string::npos; at = u.find("(default", at + 1)) ++shown;
  EXPECT_EQ(shown, 2u) << u;
  EXPECT_NE(u.find("base+flow instead of the real ports (default -3)\n"), std::string::npos) << u;
  EXPECT_NE(u.find(R"(host:port (fallback) (default "a\"b"))"), std::string::npos) << u;
}

// --- environment ---------------------------------------------------------------

// A copy is the package's only when dpkg's list of the package's files
// names its own resolved path, a whole line.
TEST(Package, ManagedOnlyWhenTheListNamesThisVeryFile) {
  const std::string list =
      "/.\n/usr\n/usr/bin\n/usr/bin/tarn-launcher\n/usr/share/applications/tarn-launcher.desktop\n";
  // tarn-launche occurs inside the list as text but is no whole line, so a plain search would
  // wrongly accept it. The last line counts without its line feed, and an empty path or an empty
  // list means not managed.
  struct Case {
    const char* self;
    std::string list;
    bool managed;
  } cases[] = {
      {"/usr/bin/tarn-launcher", list, true},
      {"/usr/bin/tarn-launcher", "/usr/bin/tarn-launcher", true},  // no final line feed
      {"/home/p/.local/share/tarn-launcher/tarn-launcher", list, false},
      {"/usr/bin/tarn-launche", list, false},
      {"/usr/bin/tarn-launcher.old", list, false},
      {"", list, false},
      {"/usr/bin/tarn-launcher", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.self) + " in " + c.list);
    EXPECT_EQ(tarn::app::listedInPackage(c.self, c.list), c.managed);
  }
  // This test program is nobody's package.
  EXPECT_FALSE(tarn::app::packageManaged());
}

// A variable set to nothing falls back to the default just like a missing one, while a value with
// blanks around it passes through envOr untrimmed.
TEST(Env, EmptyCountsAsUnset) {
  {
    EnvVar v("TARN_TEST_VAR", std::nullopt);
    EXPECT_EQ(envOr("TARN_TEST_VAR", "def"), "def");
    EXPECT_EQ(envInt("TARN_TEST_VAR", 7), 7);
  }
  {
    EnvVar v("TARN_TEST_VAR", "");
    EXPECT_EQ(envOr("TARN_TEST_VAR", "def"), "def");
    EXPECT_EQ(envInt("TARN_TEST_VAR", 7), 7);
  }
  {
    EnvVar v("TARN_TEST_VAR", " x ");
    EXPECT_EQ(envOr("TARN_TEST_VAR", "def"), " x ");
  }
}

// The whole text has to be an optional sign and decimal digits: 007 is 7, and 0x10 or a trailing
// blank gives the fallback. Too large a number also falls back instead of being cut to the
// maximum. The options do read prefixes, so the two parsers are not interchangeable.
TEST(Env, IntegersAreDecimalOnly) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"42", 42},
      {"+5", 5},
      {"-3", -3},
      {"007", 7},
      {"0x10", -1},
      {"abc", -1},
      {"12 ", -1},
      {" 12", -1},
      {"-", -1},
      {"+", -1},
      {"1.5", -1},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atoiOr(c.in, -1), c.want) << c.in;
    EnvVar v("TARN_TEST_VAR", c.in);
    EXPECT_EQ(envInt("TARN_TEST_VAR", -1), c.want) << c.in;
  }
  EXPECT_EQ(atoiOr("", 9), 9);
}

TEST(Env, OptionDefaultsComeFromTheEnvironmentElseTheBuild) {
  TempDir t;
  EnvVar xdg("XDG_CONFIG_HOME", t.path.string());
  // Taken from the build value, or 0 if that is no number, so the checks hold whatever port was
  // built in.
  const int64_t builtKnock = atoiOr(build::KnockPort, 0);
  {
    // Covers the three ways to have no usable value: empty, unset and, for the port, not a number.
    // None of them may reach the options.
    EnvVar a("TARN_FRONT", ""), b("TARN_DISCOVERY_PUB", std::nullopt), c("TARN_ACCESS_URL", ""),
        d("TARN_KNOCK_PORT", "not-a-number");
    Options o = optionDefaults();
    EXPECT_EQ(o.front, build::Front);
    EXPECT_EQ(o.discoveryPub, build::DiscoveryPub);
    EXPECT_EQ(o.accessURL, build::AccessURL);
    EXPECT_EQ(o.knockPort, builtKnock);
#ifdef _WIN32
    // The roaming AppData folder, whatever XDG_CONFIG_HOME says.
    EXPECT_TRUE(o.tokenFile.ends_with("\\AppData\\Roaming\\tarn-launcher\\relay.token")) << o.tokenFile;
#else
    EXPECT_EQ(o.tokenFile, (t.path / "tarn-launcher" / "relay.token").string());
#endif
    EXPECT_EQ(o.ui, "127.0.0.1:7779");
    EXPECT_EQ(o.localbase, 0);
    EXPECT_FALSE(o.browser || o.noBrowser || o.portable || o.uninstall || o.update);
    EXPECT_EQ(o.token, "");
    if (build::KnockPort == "8444") {
      EXPECT_EQ(o.knockPort, 8444);
    }

    // -knock-port 0 still switches the knock off over the default.
    auto r = parseOptions(std::vector<std::string>{"-knock-port", "0"}, o);
    ASSERT_EQ(r.kind, ParseResult::Kind::ok);
    EXPECT_EQ(r.opts.knockPort, 0);
  }
  {
    EnvVar a("TARN_FRONT", "f.example:443"), b("TARN_DISCOVERY_PUB", "cHVi"),
        c("TARN_ACCESS_URL", "https://x/access.json"), d("TARN_KNOCK_PORT", "9000");
    Options o = optionDefaults();
    EXPECT_EQ(o.front, "f.example:443");
    EXPECT_EQ(o.discoveryPub, "cHVi");
    EXPECT_EQ(o.accessURL, "https://x/access.json");
    EXPECT_EQ(o.knockPort, 9000);
    // The values from the environment are the defaults here, so this shows the full order: option,
    // then variable, then build.
    auto r = parseOptions(std::vector<std::string>{"-front", "cli:1", "-knock-port=7"}, o);
    ASSERT_EQ(r.kind, ParseResult::Kind::ok);
    EXPECT_EQ(r.opts.front, "cli:1");
    EXPECT_EQ(r.opts.knockPort, 7);
  }
  {
    EnvVar d("TARN_KNOCK_PORT", "0x10");  // the environment is decimal only
    EXPECT_EQ(optionDefaults().knockPort, builtKnock);
  }
}

TEST(Env, TokenTextIsTheOptionElseTheVariableUntrimmed) {
  Options o;
  {
    EnvVar v("TARN_TOKEN", std::nullopt);
    EXPECT_EQ(tokenText(o), "");
  }
  // Stays set to the end of the test, so the last check has both a variable and an option and
  // shows the option winning. The blanks and the line feed are kept in either case.
  EnvVar v("TARN_TOKEN", " env-token\n");
  EXPECT_EQ(tokenText(o), " env-token\n");
  o.token = "cli-token ";
  EXPECT_EQ(tokenText(o), "cli-token ");
}

TEST(Env, SettingsWithoutOptions) {
  {
    EnvVar a("TARN_PSK", ""), b("TARN_DISCOVERY_AUTH", std::nullopt), c("TARN_STATUS_URL", ""),
        d("TARN_LINKS_URL", ""), e("TARN_RELEASE_URL", std::nullopt);
    Settings s = readSettings();
    EXPECT_EQ(s.psk, build::PSK);
    EXPECT_EQ(s.discoveryAuthURL, build::DiscoveryAuthURL);
    EXPECT_EQ(s.statusURL, build::StatusURL);
    EXPECT_EQ(s.linksURL, build::LinksURL);
    EXPECT_EQ(s.releaseURL, build::ReleaseURL);
  }
  EnvVar a("TARN_PSK", "secret"), b("TARN_DISCOVERY_AUTH", "http://127.0.0.1:1/d.json"),
      c("TARN_STATUS_URL", "http://127.0.0.1:1/s.json"), d("TARN_LINKS_URL", "http://127.0.0.1:1/l.json"),
      e("TARN_RELEASE_URL", "http://127.0.0.1:1/r.json");
  Settings s = readSettings();
  EXPECT_EQ(s.psk, "secret");
  EXPECT_EQ(s.discoveryAuthURL, "http://127.0.0.1:1/d.json");
  EXPECT_EQ(s.statusURL, "http://127.0.0.1:1/s.json");
  EXPECT_EQ(s.linksURL, "http://127.0.0.1:1/l.json");
  EXPECT_EQ(s.releaseURL, "http://127.0.0.1:1/r.json");
}

// The data folder and the program's exit statuses, the Linux way (XDG
// folders, a shell); the Windows data folder is the roaming AppData folder,
// covered by the platform tests and the Windows program's run under Wine.
#ifndef _WIN32
// --- data folder and log ---------------------------------------------------------

class LogSetup : public testing::Test {
 protected:
  // Null sends the log back to standard error. It is done before the test too, so that an output
  // set elsewhere doesn't carry over.
  void SetUp() override { setLogOutput(nullptr); }
  // Runs before tmp is destroyed, so the log no longer points into the folder when that is
  // removed.
  void TearDown() override { setLogOutput(nullptr); }
  TempDir tmp;
};

// Each setupLogging call moves launcher.log to launcher.log.old, replacing the one there, and
// starts a new log. After start 2 the old file holds start 1; after start 3 it holds start 2, and
// start 1 is gone. Two lines a start show that the log is added to within a start and turned over
// only between starts.
TEST_F(LogSetup, ThreeStartsKeepOneOldGeneration) {
  fs::path cfg = tmp.path / "deep" / "config";  // parents do not exist yet
  EnvVar xdg("XDG_CONFIG_HOME", cfg.string());
  fs::path dir = cfg / "tarn-launcher";
  EXPECT_EQ(defaultTokenFile(), (dir / "relay.token").string());
  EXPECT_EQ(webviewDataDir(), (dir / "webview2").string());

  for (int start = 1; start <= 3; ++start) {
    setupLogging();
    logf("launcher: start {}", start);
    logf("launcher: start {} again", start);
  }

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the token and the log are the player's alone
  ASSERT_EQ(::stat((dir / "launcher.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The exact set also shows that asking for the token file and webview2 paths above didn't create
  // them.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"launcher.log", "launcher.log.old"}));

  std::string cur = readAll(dir / "launcher.log"), old = readAll(dir / "launcher.log.old");
  EXPECT_NE(cur.find("launcher: start 3\n"), std::string::npos) << cur;
  EXPECT_NE(cur.find("launcher: start 3 again\n"), std::string::npos) << cur;
  EXPECT_EQ(cur.find("start 2"), std::string::npos) << cur;
  EXPECT_NE(old.find("launcher: start 2\n"), std::string::npos) << old;
  EXPECT_NE(old.find("launcher: start 2 again\n"), std::string::npos) << old;
  EXPECT_EQ(old.find("start 1"), std::string::npos) << old;
  EXPECT_EQ(old.find("start 3"), std::string::npos) << old;
}

// A data folder and log that an older version left open to everyone are
// narrowed; a link planted where the log goes is moved aside with the old
// log, never written through.
TEST_F(LogSetup, OpenFolderAndLogAreNarrowedAndALinkIsNotFollowed) {
  fs::path cfg = tmp.path / "config";
  EnvVar xdg("XDG_CONFIG_HOME", cfg.string());
  fs::path dir = cfg / "tarn-launcher";
  fs::create_directories(dir);
  // Set outright, because the mode that create_directories gives depends on the umask.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  std::ofstream(dir / "launcher.log") << "older start\n";
  ASSERT_EQ(::chmod((dir / "launcher.log").c_str(), 0644), 0);

  setupLogging();
  logf("launcher: first");
  // Gives 0 when stat fails, which can't pass for 0700 or 0600. stat follows links, so the kind of
  // the log file is checked separately below with symlink_status.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "launcher.log"), 0600u);

  fs::path victim = tmp.path / "victim";
  std::ofstream(victim) << "precious";
  fs::remove(dir / "launcher.log");
  fs::create_symlink(victim, dir / "launcher.log");
  setupLogging();
  logf("launcher: second");
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "launcher.log")));
  EXPECT_NE(readAll(dir / "launcher.log").find("launcher: second\n"), std::string::npos);
  EXPECT_EQ(mode(dir / "launcher.log"), 0600u);
}

TEST_F(LogSetup, NoConfigFolderMeansNoPathsAndStandardError) {
  // XDG_CONFIG_HOME counts only as an absolute path, so this one is passed over, and without HOME
  // there is nothing to fall back on.
  EnvVar xdg("XDG_CONFIG_HOME", "relative/dir"), home("HOME", std::nullopt);
  EXPECT_EQ(defaultTokenFile(), "");
  EXPECT_EQ(webviewDataDir(), "");
  EXPECT_FALSE(dataDir().has_value());
  setupLogging();
  // Capture starts after the setup, so the check is on where logging goes from then on, not on
  // what the setup itself may print.
  testing::internal::CaptureStderr();
  logf("launcher: still on stderr");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("launcher: still on stderr"), std::string::npos);
}

TEST_F(LogSetup, FolderThatCannotBeMadeLeavesStandardError) {
  // A regular file stands where the config folder should be, so no folder can be made below it.
  // setupLogging has to carry on with standard error rather than fail, and leave the file's
  // content as it was.
  std::ofstream(tmp.path / "plainfile") << "x";
  EnvVar xdg("XDG_CONFIG_HOME", (tmp.path / "plainfile").string());
  setupLogging();
  testing::internal::CaptureStderr();
  logf("launcher: no folder");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("launcher: no folder"), std::string::npos);
  EXPECT_EQ(readAll(tmp.path / "plainfile"), "x");
}

// --- the program ---------------------------------------------------------------------

struct ProcessResult {
  // The exit code, or -1 when the program did not end by exiting, for instance on a signal.
  int status;
  std::string err;
};

// Runs the launcher to its end and collects its standard error. args goes to the shell unquoted,
// so its words become separate arguments, while the paths stand in single quotes and so must
// contain none themselves.
ProcessResult runLauncher(const fs::path& tmp, const std::string& args) {
  fs::path errFile = tmp / "stderr.txt";
  std::string cmd = std::string("'") + tarn::build::launcherExe() + "' " + args + " 2>'" + errFile.string() +
                    "' >/dev/null";
  // std::system returns once the shell is done, so the file is complete when it is read below. rc
  // is a wait status, not an exit code, and has to be taken apart with the W macros.
  int rc = std::system(cmd.c_str());
  return ProcessResult{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readAll(errFile)};
}

// Help is a success with status 0, a bad option gives status 2, and the text goes to standard
// error in both cases. A complaint comes first, followed at once by the usage.
TEST(Program, HelpAndBadOptions) {
  TempDir t;
  EnvVar xdg("XDG_CONFIG_HOME", (t.path / "cfg").string());
  const std::string firstLine = "Usage of tarn-launcher:\n";

  ProcessResult help = runLauncher(t.path, "-h");
  EXPECT_EQ(help.status, 0);
  // rfind from position 0 can match just at the start, so this is a test for a prefix.
  EXPECT_EQ(help.err.rfind(firstLine, 0), 0u) << help.err;
  EXPECT_NE(help.err.find("  -update\n    \tinternal: self-update handoff"), std::string::npos);

  ProcessResult bad = runLauncher(t.path, "-browser -nope");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\n" + firstLine, 0), 0u) << bad.err;

  ProcessResult notLocal = runLauncher(t.path, "-no-browser -ui 0.0.0.0:7779");
  EXPECT_EQ(notLocal.status, 2);
  EXPECT_EQ(notLocal.err.rfind(notLoopback("0.0.0.0:7779") + "\n" + firstLine, 0), 0u) << notLocal.err;

  ProcessResult badValue = runLauncher(t.path, "-localbase abc");
  EXPECT_EQ(badValue.status, 2);
  EXPECT_EQ(badValue.err.rfind("invalid value \"abc\" for flag -localbase: parse error\n", 0), 0u)
      << badValue.err;
  // A start with good options serves until it is stopped: the end-to-end
  // suite (tests/e2e) runs it.
}

#endif  // !_WIN32

}  // namespace
}  // namespace tarn::app
