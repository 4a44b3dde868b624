/*
 * Exercises the platform layer against the real file system, environment and child processes:
 * finding the config folder, joining paths, making folders, replacing and truncating files, and
 * what a started program inherits. File tests work inside a TempDir of their own, and EnvVar
 * objects set the variables a test depends on. Expected results that differ by system are chosen
 * with _WIN32, and the permission and symlink checks run on POSIX only. In the last test the order
 * matters: inheritance is checked while the secrets are still set, and only then does
 * forgetSecretVariables remove them.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/scratch.h"

namespace tarn::platform {
namespace {

using testing_support::EnvVar;
using testing_support::readAll;
using testing_support::TempDir;

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows: the roaming application-data folder, whatever the variables say.
TEST(UserConfigDir, IsTheRoamingAppDataFolder) {
  // Both variables point to a wrong folder, so a lookup that trusted either one would fail the
  // suffix check below.
  EnvVar x("XDG_CONFIG_HOME", "C:\\elsewhere"), a("APPDATA", "C:\\elsewhere");
  auto got = userConfigDir();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(got->ends_with("\\AppData\\Roaming")) << *got;
  EXPECT_TRUE(fs::path(*got).is_absolute()) << *got;
  EXPECT_TRUE(fs::is_directory(*got)) << *got;
}

#else
// An absolute XDG_CONFIG_HOME wins, even without HOME. Unset, empty or relative, it gives way to
// HOME plus "/.config", and it is an error when HOME is of no use either.
TEST(UserConfigDir, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;  // nullopt: an error
  } cases[] = {
      {"/cfg/here", "/home/p", "/cfg/here"},
      {"/cfg/here", std::nullopt, "/cfg/here"},
      {std::nullopt, "/home/p", "/home/p/.config"},
      {"", "/home/p", "/home/p/.config"},
      {"relative/cfg", "/home/p", "/home/p/.config"},  // relative: invalid, ignored
      {"relative/cfg", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset for every case, so the environment of whoever runs the tests
    // cannot leak into the result.
    EnvVar x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto got = userConfigDir();
    std::string label = "xdg=" + c.xdg.value_or("<unset>") + " home=" + c.home.value_or("<unset>");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error().text, "neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
  }
}
#endif

// The separator is added only where the folder does not already end in one: "/" and "c" give "/c",
// not "//c". On Windows a trailing forward slash counts as a separator too.
TEST(JoinPath, AddsOneSeparator) {
  struct Case {
    std::string dir, name, want;
  } cases[] = {
#ifdef _WIN32
      {"C:\\a\\b", "c", "C:\\a\\b\\c"},
      {"C:\\a\\b\\", "c", "C:\\a\\b\\c"},
      {"C:/a/", "c", "C:/a/c"},
#else
      {"/a/b", "c", "/a/b/c"},
      {"/a/b/", "c", "/a/b/c"},
      {"/", "c", "/c"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir;
}

TEST(MakeDirs, CreatesParentsAndAcceptsAnExistingFolder) {
  TempDir t;
  fs::path deep = t.path / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(deep.string()));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep.string()));  // again: fine
  EXPECT_TRUE(makeDirs(deep.string() + "/"));

#ifndef _WIN32
  // umask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  // The folder gets 0755 less what the umask takes away: a mask of 022 leaves 0755, a mask of 077
  // leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
#endif

  // The temporary stream closes at the end of this statement, so the file is on disk before
  // makeDirs meets it as a parent.
  std::ofstream(t.path / "file") << "x";
  auto bad = makeDirs((t.path / "file" / "sub").string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("mkdir "), std::string::npos) << bad.error().text;
  // mkdir reports "already exists" for a plain file as well as for a folder, so makeDirs has to
  // tell the two apart.
  EXPECT_FALSE(makeDirs((t.path / "file").string()));
}

TEST(Files, RenameReplacesAndCreateTruncates) {
  TempDir t;
  fs::path a = t.path / "a", b = t.path / "b";
  std::ofstream(a) << "first";
  std::ofstream(b) << "second";
  ASSERT_TRUE(renameReplace(a.string(), b.string()));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(readAll(b), "first");
  EXPECT_FALSE(renameReplace(a.string(), b.string()));  // a is gone now

  auto f = createTruncate(b.string());
  ASSERT_TRUE(f) << f.error().text;
  // Read while the handle is still open and before anything is written: the old content goes at
  // the open itself.
  EXPECT_EQ(readAll(b), "");
  std::fputs("new\n", *f);
  // C also requires a reposition or flush between writing and reading on the same stream.
  std::rewind(*f);  // opened for reading too
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, *f), 4u);
  // The caller owns the returned FILE* and has to close it.
  std::fclose(*f);
  EXPECT_EQ(readAll(b), "new\n");

  // The missing parent folder is not created on the way.
  EXPECT_FALSE(createTruncate((t.path / "missing" / "x").string()));
}

// --- whole-file replacement -------------------------------------------------------

std::set<std::string> entriesOf(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNothingElse) {
  TempDir t;
  const std::string p = (t.path / "relay.token").string();
  // The texts grow, shrink to nothing and grow again, so a tail left over from a longer
  // predecessor would show.
  for (std::string text : {"first", "a second, longer text", "", "last"}) {
    ASSERT_TRUE(writeFileAtomic(p, text));
    EXPECT_EQ(readAll(p), text);
  }
  EXPECT_EQ(entriesOf(t.path), std::set<std::string>{"relay.token"});
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // No folder to write in: an error, and nothing made.
  auto bad = writeFileAtomic((t.path / "missing" / "relay.token").string(), "x");
  ASSERT_FALSE(bad);
  // The message has to carry the path: "missing" is the name of the absent folder.
  EXPECT_NE(bad.error().text.find("missing"), std::string::npos) << bad.error().text;
  EXPECT_EQ(entriesOf(t.path), std::set<std::string>{"relay.token"});
}

// A crash in the middle of a write leaves a temporary file beside the
// target: it is not the file, and the next write goes ahead.
TEST(AtomicWrite, LeftoverOfACrashIsNoObstacle) {
  TempDir t;
  const std::string p = (t.path / "relay.token").string();
  ASSERT_TRUE(writeFileAtomic(p, "old token"));
  // The name starts with atomicTempPrefix(p), so it stands for the temporary file of a write that
  // was cut off.
  const std::string leftover = atomicTempPrefix(p) + "crashed";
  std::ofstream(leftover, std::ios::binary) << "half a tok";
  EXPECT_EQ(readAll(p), "old token");
  ASSERT_TRUE(writeFileAtomic(p, "new token"));
  EXPECT_EQ(readAll(p), "new token");
  // The later write neither reused nor removed the leftover.
  EXPECT_EQ(readAll(leftover), "half a tok");
}

// Readers that read the file anew on every use (the relay's token source)
// see the old content or the new, never an empty or a mixed file.
TEST(AtomicWrite, ReadersSeeOneContentOrTheOther) {
  TempDir t;
  const std::string p = (t.path / "relay.token").string();
  // 4000 bytes against 3, in different letters: an empty, cut or mixed read equals neither.
  const std::string a(4000, 'a'), b = "bbb";
  // Written before the thread starts, so that even the first read finds a file.
  ASSERT_TRUE(writeFileAtomic(p, a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // i = 0 writes b over the a already there, so each write changes the content.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(writeFileAtomic(p, i % 2 ? a : b));
    done = true;
  });
  int reads = 0, bad = 0;
  std::string last;
  while (!done) {
    // As the launcher reads it: on Windows shared for deletion, so that a
    // reader never stands in the way of the replacement, nor fails for it.
    auto got = readFileText(p);
    ++reads;
    // A read that fails counts as bad too. Only the last bad one is kept for the message, instead
    // of one failure per read.
    if (!got || (*got != a && *got != b)) {
      ++bad;
      last = got ? std::to_string(got->size()) + " bytes" : got.error().text;
    }
  }
  writer.join();
  // Without a single read, the check for no bad ones would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads, the last: " << last;
}

#ifndef _WIN32
// Covers a link to an existing file and one to a target that does not exist. In both cases the
// link itself has to become the new file.
TEST(AtomicWrite, LinkAtThePathIsReplacedNotFollowed) {
  TempDir t;
  const fs::path victim = t.path / "victim", p = t.path / "relay.token",
                 dangling = t.path / "relay.token.name";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, p);
  fs::create_symlink(t.path / "nowhere", dangling);
  ASSERT_TRUE(writeFileAtomic(p.string(), "token"));
  ASSERT_TRUE(writeFileAtomic(dangling.string(), "name"));
  EXPECT_EQ(readAll(victim), "precious");
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(t.path / "nowhere"));
  // symlink_status looks at the entry itself. Plain is_regular_file on the path would follow a
  // link and accept it.
  for (const fs::path& f : {p, dangling}) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f))) << f;
  EXPECT_EQ(readAll(p), "token");
  EXPECT_EQ(readAll(dangling), "name");
}

// Gives the permission bits, or 0 when stat fails. No caller expects 0, so a missing path fails
// the comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(PrivateDirs, MadeOwnerOnlyAndNarrowedOnRequest) {
  TempDir t;
  fs::path deep = t.path / "a" / "b";
  ASSERT_TRUE(makePrivateDirs(deep.string()));
  // The parent made on the way is as private as the last folder.
  EXPECT_EQ(modeOf(t.path / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);

  // restrictToOwner only takes rights away: the result is before & 0700. So 0711 becomes 0700,
  // while 0500 stays 0500 and gains no write right.
  struct Case {
    mode_t before, after;
  } cases[] = {{0755, 0700}, {0711, 0700}, {0770, 0700}, {0700, 0700}, {0500, 0500}};
  for (const auto& c : cases) {
    // to_string prints the mode in decimal, so 0755 gives "m493". The name only has to differ from
    // case to case.
    fs::path d = t.path / ("m" + std::to_string(c.before));
    fs::create_directory(d);
    // The umask trims the mode of a new folder but not that of chmod, so the exact starting mode
    // is set here.
    ASSERT_EQ(::chmod(d.c_str(), c.before), 0);
    ASSERT_TRUE(makePrivateDirs(d.string()));  // an existing folder is left as it is
    EXPECT_EQ(modeOf(d), c.before);
    ASSERT_TRUE(restrictToOwner(d.string()));
    EXPECT_EQ(modeOf(d), c.after) << std::oct << c.before;
  }
  EXPECT_FALSE(restrictToOwner((t.path / "missing").string()));
}

TEST(Files, CreateTruncateIsOwnerOnlyAndRefusesALink) {
  TempDir t;
  fs::path log = t.path / "launcher.log";
  std::ofstream(log) << "an older start's log";
  // A mode passed to open counts only for a file being created, so merely opening this one with
  // 0600 would leave it at 0644.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  auto f = createTruncate(log.string());
  ASSERT_TRUE(f) << f.error().text;
  std::fclose(*f);
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_EQ(readAll(log), "");

  fs::path victim = t.path / "victim", link = t.path / "planted.log";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, link);
  // Unlike writeFileAtomic, which replaces a link, createTruncate fails on one. The target must
  // not have been emptied before the refusal.
  EXPECT_FALSE(createTruncate(link.string()));
  EXPECT_EQ(readAll(victim), "precious");
}
#endif

// --- what started programs inherit ---------------------------------------------------

TEST(ChildEnvironment, SecretEntries) {
  // The name is what stands before the "=", or the whole entry without one, and it must match in
  // full. A secret's name inside a value does not count. Windows ignores case in variable names,
  // so only there does "tarn_token" match.
  struct Case {
    std::string entry;
    bool posix, windows;
  } cases[] = {
      {"TARN_TOKEN=abc", true, true},
      {"TARN_PSK=", true, true},
      {"TARN_PSK", true, true},
      {"tarn_token=abc", false, true},
      {"Tarn_Psk=x", false, true},
      {"TARN_TOKENS=1", false, false},
      {"XTARN_PSK=1", false, false},
      {"TARN_FRONT=x", false, false},
      {"=C:=C:\\x", false, false},
      {"PATH=TARN_TOKEN", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The second argument selects the Windows rule, so both rules are tested on every system.
    EXPECT_EQ(secretEntry(c.entry, false), c.posix) << c.entry;
    EXPECT_EQ(secretEntry(c.entry, true), c.windows) << c.entry;
  }
}

// Steam, the game, the browser and other copies of the launcher are all
// started through these two: none of them sees the relay token or the
// pre-shared key, while the launcher keeps both.
TEST(ChildEnvironment, StartedProgramsDoNotSeeTheSecrets) {
  // TARN_FRONT is the control: it must reach the children, or an empty environment would pass as
  // one without secrets.
  EnvVar tok("TARN_TOKEN", "secret-token"), psk("TARN_PSK", "secret-psk"),
      front("TARN_FRONT", "front.example:1");
  TempDir t;
  // The detached program's output is collected through a file. It is written under another name
  // and then moved, so once dump exists it is complete.
  const fs::path dump = t.path / "env.txt";
#ifdef _WIN32
  Command run{"cmd", {"/c", "set"}};
  Command start{"cmd",
                {"/c", "set > " + (t.path / "env.tmp").string() + " && move " +
                           (t.path / "env.tmp").string() + " " + dump.string()}};
#else
  Command run{"/usr/bin/env", {}};
  Command start{"/bin/sh",
                {"-c", "env > '" + (t.path / "env.tmp").string() + "' && mv '" +
                           (t.path / "env.tmp").string() + "' '" + dump.string() + "'"}};
#endif
  auto out = runOutput(run, std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(startDetached(start));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dump) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(dump));
  for (const std::string& env : {out->out, readAll(dump)}) {
    EXPECT_EQ(env.find("secret-token"), std::string::npos) << env;
    EXPECT_EQ(env.find("secret-psk"), std::string::npos) << env;
    EXPECT_NE(env.find("TARN_FRONT=front.example:1"), std::string::npos) << env;
  }
  // The secrets are withheld from the children's environment only, and the launcher's own copy is
  // unchanged so far.
  EXPECT_STREQ(std::getenv("TARN_TOKEN"), "secret-token");
  EXPECT_STREQ(std::getenv("TARN_PSK"), "secret-psk");

  // Once read, the launcher drops them from its own environment too, for
  // the programs that libraries start by themselves.
  forgetSecretVariables();
  EXPECT_EQ(std::getenv("TARN_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("TARN_PSK"), nullptr);
  EXPECT_STREQ(std::getenv("TARN_FRONT"), "front.example:1");
}

}  // namespace
}  // namespace tarn::platform
