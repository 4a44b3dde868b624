/*
 * Tests how a game or a web address gets opened, from the string work up to real child processes.
 * The first tests feed tables to pure functions for escaping, address building, registry output,
 * Windows paths and quoting, so the Windows rules are checked on other platforms too. Outside
 * Windows, the StandIns fixture puts shell scripts in place of steam and xdg-open: a test creates
 * them with standIn(), calls LaunchGame or OpenBrowser, and then calls recorded(), which waits
 * until the script has written its files. TearDown kills the recorded processes and waits until no
 * zombie child is left.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launch/launch.h"
#include "launch/steam.h"
#include "platform/process.h"
#include "support/scratch.h"

namespace tarn::launch {
namespace {

using testing_support::EnvVar;
using testing_support::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- pure pieces -------------------------------------------------------------

TEST(Launch, EscapeSegment) {
  // Escaping works on bytes, not characters: the two UTF-8 bytes c3 a9 of one letter become
  // %C3%A9. The last input is built with an explicit length because its first byte is NUL, which
  // would otherwise end the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@"},
      {" ", "%20"},
      {"/;,?%#", "%2F%3B%2C%3F%25%23"},
      {"!*'()[]\"<>\\", "%21%2A%27%28%29%5B%5D%22%3C%3E%5C"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeSegment(in), want) << in;
}

TEST(Launch, RungameAddress) {
  struct Case {
    std::string app;
    std::vector<std::string> args;
    std::string want;
  };
  // Arguments are escaped one by one and joined by a single %20, so a slash inside one becomes %2F
  // and cannot be read as part of the path. Two empty arguments still give the one separator, and
  // no arguments leave the address ending in "//".
  const std::vector<Case> cases = {
      {"730", {"+connect", "127.0.0.1:27015"}, "steam://rungameid/730//+connect%20127.0.0.1:27015"},
      {"1250", {"127.0.0.1:7707"}, "steam://rungameid/1250//127.0.0.1:7707"},
      {"730", {}, "steam://rungameid/730//"},
      {"10", {"a/b", "c?d"}, "steam://rungameid/10//a%2Fb%20c%3Fd"},
      {"10", {"", ""}, "steam://rungameid/10//%20"},
  };
  for (const auto& c : cases) EXPECT_EQ(rungameAddress(c.app, c.args), c.want);
}

TEST(Launch, SteamFromRegQuery) {
  // Each input is console output as `reg query` prints it. The value may hold spaces and follow
  // tabs, its slashes are turned and its path cleaned before steam.exe is added. Output without a
  // REG_SZ SteamPath gives an empty string, even when the value exists as REG_EXPAND_SZ.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n"
       "    SteamPath    REG_SZ    c:/program files (x86)/steam\r\n\r\n",
       "c:\\program files (x86)\\steam\\steam.exe"},
      {"    SteamPath\tREG_SZ\tc:/steam/\r\n", "c:\\steam\\steam.exe"},
      {"    SteamPath    REG_SZ    C:\\Games\\\\Steam\\.\\\r\n", "C:\\Games\\Steam\\steam.exe"},
      {"ERROR: The system was unable to find the specified registry key or value.\r\n", ""},
      {"", ""},
      {"    SteamPath    REG_EXPAND_SZ    %ProgramFiles%\\Steam\r\n", ""},
      {"    Empty    REG_SZ    \r\n    SteamPath    REG_SZ    d:/s\r\n", "d:\\s\\steam.exe"},
      {"    SteamPath    REG_SZ    //server/share/steam\r\n", "\\\\server\\share\\steam\\steam.exe"},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(steamFromRegQuery(out), want) << out;
}

TEST(Launch, WindowsPaths) {
  // A ".." cannot climb above a drive root (c:\..\a gives c:\a), but is kept where a relative path
  // runs out of parents (a\..\..\b gives ..\b). A bare "c:" means the current folder of that
  // drive, hence "c:.", and the host and share of a network path are never removed by "..".
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"c:\\a\\\\b\\.\\c\\", "c:\\a\\b\\c"},
      {"c:\\a\\..\\b", "c:\\b"},
      {"c:\\..\\a", "c:\\a"},
      {"a\\..\\..\\b", "..\\b"},
      {"c:", "c:."},
      {"", "."},
      {"\\\\host\\share\\x\\..", "\\\\host\\share\\"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanWindowsPath(in), want) << in;
  // No separator goes after a bare drive: c:\steam.exe would name the root instead of the drive's
  // current folder.
  EXPECT_EQ(joinWindowsPath("c:", "steam.exe"), "c:steam.exe");
  EXPECT_EQ(joinWindowsPath("c:\\steam\\", "steam.exe"), "c:\\steam\\steam.exe");
}

TEST(Launch, WindowsCommandLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(a\b\\c)", R"(a\b\\c)"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(x\\ y\\)", R"("x\\ y\\\\")"},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::windowsQuoteArg(in), want) << in;
  EXPECT_EQ(platform::windowsCommandLine(R"(C:\Program Files (x86)\Steam\steam.exe)",
                                         {"-applaunch", "730", "+connect", "127.0.0.1:27015"}),
            R"("C:\Program Files (x86)\Steam\steam.exe" -applaunch 730 +connect 127.0.0.1:27015)");
}

// --- real processes (POSIX stand-ins) -----------------------------------------
#ifndef _WIN32

// Children of this process that have ended but were not reaped.
int zombieChildren() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    // Not every entry in /proc is a process, and a process can end between the listing and this
    // read; both are skipped.
    if (!f || !std::getline(f, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one. From "42 (a) b) Z 7" the rest is "Z 7": state, then parent id.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++n;
  }
  return n;
}

// A folder with stand-in programs first (and alone) on PATH and as HOME. Each
// stand-in records its arguments (NUL-separated), where its standard input
// comes from, and its process id, then waits until the test ends it.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "launch_test.XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so dir_ can only be set afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    // With only this folder on PATH, a steam or xdg-open installed on the machine is not found
    // there.
    path_.emplace("PATH", (dir_ / "bin").string());
    home_.emplace("HOME", (dir_ / "home").string());
  }
  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    path_.reset();
    home_.reset();
    // A killed child stays a zombie until its parent waits for it. The test never does that
    // itself, so this passes only if the launching code leaves none behind.
    EXPECT_TRUE(eventually([] { return zombieChildren() == 0; })) << "a started program was never reaped";
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path standIn(const fs::path& where, const std::string& name) {
    fs::create_directories(where);
    fs::path script = where / name;
    fs::path rec = dir_ / (name + ".rec");
    // PATH is set again because the script needs readlink, env, mv and sleep, which the test's own
    // PATH hides. The process id is written last and moved into place, so once the .pid file
    // exists the other records are complete. exec keeps the process id, so killing that id ends
    // the sleep itself.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "PATH=/usr/bin:/bin\n"
                          << "{ printf '%s\\0' \"$@\"; } > '" << rec.string() << ".args'\n"
                          << "readlink /proc/self/fd/0 > '" << rec.string() << ".stdin'\n"
                          << "env > '" << rec.string() << ".env'\n"
                          << "echo $$ > '" << rec.string() << ".tmp' && mv '" << rec.string() << ".tmp' '"
                          << rec.string() << ".pid'\n"
                          << "exec sleep 60\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The arguments the stand-in `name` was started with, once it has run.
  std::optional<std::vector<std::string>> recorded(const std::string& name) {
    fs::path rec = dir_ / (name + ".rec");
    // Waiting for .pid is enough, since the script creates it after its other files. A program
    // that never ran gives nullopt once the wait runs out.
    if (!eventually([&] { return fs::exists(rec.string() + ".pid"); })) return std::nullopt;
    pid_t pid = 0;
    std::ifstream(rec.string() + ".pid") >> pid;
    // Remembered for TearDown, which would otherwise leave the process sleeping.
    if (pid > 0) started_.push_back(pid);
    std::ifstream f(rec.string() + ".args", std::ios::binary);
    std::vector<std::string> args;
    std::string a;
    while (std::getline(f, a, '\0')) args.push_back(a);
    std::string in;
    std::ifstream(rec.string() + ".stdin") >> in;
    stdin_ = in;
    return args;
  }

  fs::path dir_;
  // Optionals, so that SetUp can fill them once the folder exists and TearDown can drop them
  // before the test object itself goes away.
  std::optional<EnvVar> path_, home_;
  std::vector<pid_t> started_;
  std::string stdin_;
};

// Both programs are there, so this also shows that Steam is preferred to opening an address.
TEST_F(StandIns, LaunchGameThroughSteamOnPath) {
  standIn(dir_ / "bin", "steam");
  standIn(dir_ / "bin", "xdg-open");
  // Each argument arrives as itself: no shell sees them.
  std::vector<std::string> args = {"+connect", "127.0.0.1:27015", "a b/c?d", "$(touch x); 'q' \"w\"", ""};
  ASSERT_TRUE(LaunchGame("730", args));
  auto got = recorded("steam");
  ASSERT_TRUE(got);
  // Steam gets the app id after -applaunch, then the caller's arguments one for one, including the
  // empty one at the end.
  std::vector<std::string> want = {"-applaunch", "730"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(*got, want);
  EXPECT_EQ(stdin_, "/dev/null");
  EXPECT_FALSE(fs::exists(dir_ / "xdg-open.rec.pid"));
}

// The bin folder stays empty here, so Steam can only be found below HOME.
TEST_F(StandIns, LaunchGameThroughUserSteamFolder) {
  standIn(dir_ / "home" / ".local" / "share" / "Steam", "steam.sh");
  ASSERT_TRUE(LaunchGame("1250", {"127.0.0.1:7707"}));
  auto got = recorded("steam.sh");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"-applaunch", "1250", "127.0.0.1:7707"}));
}

TEST_F(StandIns, LaunchGameWithoutSteamOpensTheAddress) {
  standIn(dir_ / "bin", "xdg-open");
  struct Case {
    std::string app;
    std::vector<std::string> args;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"1250", {"127.0.0.1:7707"}, "steam://rungameid/1250//127.0.0.1:7707"},
      {"730", {}, "steam://rungameid/730//"},
      {"10", {"+connect", "a/b?c"}, "steam://rungameid/10//+connect%20a%2Fb%3Fc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A .pid left by the previous case would make recorded() return at once with that case's
    // arguments.
    fs::remove(dir_ / "xdg-open.rec.pid");
    ASSERT_TRUE(LaunchGame(c.app, c.args));
    auto got = recorded("xdg-open");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<std::string>{c.address});
  }
}

TEST_F(StandIns, OpenBrowserPassesTheAddressUnchanged) {
  standIn(dir_ / "bin", "xdg-open");
  const std::string url = "https://portal.tarn.example/launcher/login?cb=http%3A%2F%2F127.0.0.1&x=$(id) 'y'";
  ASSERT_TRUE(OpenBrowser(url));
  auto got = recorded("xdg-open");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{url});
  EXPECT_EQ(stdin_, "/dev/null");
}

TEST_F(StandIns, StartFailuresAreReported) {
  // Nothing is on PATH yet, so the opener cannot be found, and the error must name it.
  auto st = OpenBrowser("https://tarn.example/");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("xdg-open"), std::string::npos) << st.error().text;

  // A Steam that is found but cannot start: the error comes back and the
  // address form is not tried.
  standIn(dir_ / "bin", "xdg-open");
  fs::path broken = dir_ / "bin" / "steam";
  // The file exists and is executable, so the search accepts it, but the system cannot run it
  // because its interpreter is missing.
  std::ofstream(broken) << "#!/nonexistent/interpreter\n";
  fs::permissions(broken, fs::perms::owner_all);
  st = LaunchGame("730", {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("steam"), std::string::npos) << st.error().text;
  EXPECT_FALSE(fs::exists(dir_ / "xdg-open.rec.pid"));
}

// Steam (and the game it starts) and the browser get the launcher's
// environment without the relay token and the pre-shared key.
TEST_F(StandIns, StartedProgramsDoNotSeeTheSecrets) {
  // TARN_FRONT is the control: finding it in the child proves that the environment is passed on,
  // so the absence of the other two is not just the result of an empty one.
  EnvVar tok("TARN_TOKEN", "secret-token"), psk("TARN_PSK", "secret-psk"),
      front("TARN_FRONT", "front.example:1");
  // Reads the .env record, so recorded() must have returned for the same name first.
  auto check = [&](const std::string& name) {
    std::ifstream in(dir_ / (name + ".rec.env"), std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(env.find("TARN_FRONT=front.example:1\n"), std::string::npos) << name << ": " << env;
    EXPECT_EQ(env.find("TARN_TOKEN"), std::string::npos) << name << ": " << env;
    EXPECT_EQ(env.find("TARN_PSK"), std::string::npos) << name << ": " << env;
  };
  standIn(dir_ / "bin", "steam");
  ASSERT_TRUE(LaunchGame("1250", {"127.0.0.1:7707"}));
  ASSERT_TRUE(recorded("steam"));
  check("steam");

  fs::remove(dir_ / "bin" / "steam");
  standIn(dir_ / "bin", "xdg-open");
  ASSERT_TRUE(OpenBrowser("http://127.0.0.1:7779"));
  ASSERT_TRUE(recorded("xdg-open"));
  check("xdg-open");
}

TEST(Process, RunOutput) {
  // Only standard output is captured, so "err" must not show up, and a nonzero exit code is still
  // a result rather than an error.
  auto res = platform::runOutput({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}}, 20s);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->out, "out\n");
  EXPECT_EQ(res->exitCode, 3);

  res = platform::runOutput({"/bin/sh", {"-c", "read x; echo \"[$x]\""}}, 20s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "[]\n");  // standard input is empty

  // The limit of 200 ms runs out long before the 60 seconds of sleep, and that has its own error
  // kind.
  res = platform::runOutput({"/bin/sleep", {"60"}}, 200ms);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrKind::deadline);

  res = platform::runOutput({"/nonexistent/program", {}}, 20s);
  EXPECT_FALSE(res);
  // The timed-out program and the one that could not start must not stay behind as zombies either.
  EXPECT_TRUE(eventually([] { return zombieChildren() == 0; }));
}

#endif  // _WIN32

}  // namespace
}  // namespace tarn::launch
