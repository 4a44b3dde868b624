#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "support/scratch.h"

namespace tarn::platform {
namespace {

using testing_support::EnvVar;
using testing_support::TempDir;
using testing_support::readAll;

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows: the roaming application-data folder, whatever the variables say.
TEST(UserConfigDir, IsTheRoamingAppDataFolder) {
  EnvVar x("XDG_CONFIG_HOME", "C:\\elsewhere"), a("APPDATA", "C:\\elsewhere");
  auto got = userConfigDir();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(got->ends_with("\\AppData\\Roaming")) << *got;
  EXPECT_TRUE(fs::path(*got).is_absolute()) << *got;
  EXPECT_TRUE(fs::is_directory(*got)) << *got;
}

TEST(JoinPath, AddsOneSeparator) {
  EXPECT_EQ(joinPath("C:\\a\\b", "c"), "C:\\a\\b\\c");
  EXPECT_EQ(joinPath("C:\\a\\b\\", "c"), "C:\\a\\b\\c");
  EXPECT_EQ(joinPath("C:/a/", "c"), "C:/a/c");
}
#else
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

TEST(JoinPath, AddsOneSeparator) {
  EXPECT_EQ(joinPath("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(joinPath("/a/b/", "c"), "/a/b/c");
  EXPECT_EQ(joinPath("/", "c"), "/c");
}
#endif

TEST(MakeDirs, CreatesParentsAndAcceptsAnExistingFolder) {
  TempDir t;
  fs::path deep = t.path / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(deep.string()));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep.string()));  // again: fine
  EXPECT_TRUE(makeDirs(deep.string() + "/"));

#ifndef _WIN32
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
#endif

  std::ofstream(t.path / "file") << "x";
  auto bad = makeDirs((t.path / "file" / "sub").string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("mkdir "), std::string::npos) << bad.error().text;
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
  EXPECT_EQ(readAll(b), "");
  std::fputs("new\n", *f);
  std::rewind(*f);  // opened for reading too
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, *f), 4u);
  std::fclose(*f);
  EXPECT_EQ(readAll(b), "new\n");

  EXPECT_FALSE(createTruncate((t.path / "missing" / "x").string()));
}

}  // namespace
}  // namespace tarn::platform
