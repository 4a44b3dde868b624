// The installation's pure parts under both systems' rules, the file steps
// on real temporary folders, and on Windows the shell links and the
// uninstall entry through the real shell and registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/install.h"
#include "app/install_text.h"
#include "app/shortcuts.h"
#include "build_settings.h"
#include "platform/desktop.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <thread>
#else
#include "support/scratch.h"
#endif

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using platform::PathRules;
// The path functions take the rules as an argument, so both tables of cases run on whichever
// system the tests are built for.
constexpr auto W = PathRules::windows;
constexpr auto P = PathRules::posix;

// --- path texts ------------------------------------------------------------------

TEST(PathText, Clean) {
  struct Case {
    PathRules rules;
    std::string in, want;
  };
  // Cleaning works on text. A ".." cancels the name before it, is dropped at a root and is kept at
  // the front of a relative path: in "a/../../b" the first ".." removes "a" and the second stays,
  // giving "../b". "c:" becomes "c:." because a bare drive means that drive's current folder, not
  // its root. A share with nothing below it stays as written, while one reached through ".." ends
  // in a backslash.
  const std::vector<Case> cases = {
      {P, "/a//b/./c/", "/a/b/c"},
      {P, "/a/b/../c", "/a/c"},
      {P, "/../a", "/a"},
      {P, "a/../../b", "../b"},
      {P, "", "."},
      {P, "/", "/"},
      {P, "C:\\x", "C:\\x"},  // a backslash is a name character here
      {W, "C:/Users//p/./AppData\\Local\\", "C:\\Users\\p\\AppData\\Local"},
      {W, "C:\\a\\..\\..\\b", "C:\\b"},
      {W, "C:\\", "C:\\"},
      {W, "c:", "c:."},
      {W, "\\\\server\\share\\x\\..", "\\\\server\\share\\"},
      {W, "\\\\server\\share", "\\\\server\\share"},
      {W, "\\Windows\\.\\System32", "\\Windows\\System32"},
  };
  // The input is printed with a failure because every row fails on the same source line; EXPECT
  // rather than ASSERT lets the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(platform::cleanPath(c.in, c.rules), c.want) << c.in;
}

TEST(PathText, SameInstalledCopy) {
  const std::string target = "C:\\Users\\player\\AppData\\Local\\Programs\\TARN Launcher\\tarn-launcher.exe";
  struct Case {
    PathRules rules;
    std::string a, b;
    bool same;
  };
  // The test creates none of these paths, so the answer has to come from the text alone. Under
  // Windows rules letter case is ignored beyond ASCII too, as the Ü and Cyrillic rows require;
  // under POSIX rules a different case is a different path.
  const std::vector<Case> cases = {
      {W, "c:\\users\\PLAYER\\appdata\\local\\programs\\tarn launcher\\TARN-LAUNCHER.EXE", target, true},
      {W, "C:\\Users\\player\\AppData\\Local\\Programs\\.\\TARN Launcher\\\\tarn-launcher.exe", target, true},
      {W, "C:/Users/player/AppData/Local/Programs/x/../TARN Launcher/tarn-launcher.exe", target, true},
      {W, "C:\\Users\\JÜRGEN\\x.exe", "c:\\users\\jürgen\\X.EXE", true},
      {W, "C:\\Users\\СЕРГЕЙ\\x.exe", "C:\\Users\\сергей\\x.exe", true},
      {W, "C:\\Users\\player\\Downloads\\tarn-launcher.exe", target, false},
      {P, "/home/p/.local/share/tarn-launcher//./tarn-launcher",
       "/home/p/.local/share/tarn-launcher/tarn-launcher", true},
      {P, "/home/p/.local/share/Tarn-Launcher/tarn-launcher",
       "/home/p/.local/share/tarn-launcher/tarn-launcher", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::samePath(c.a, c.b, c.rules), c.same) << c.a << " | " << c.b;
}

TEST(PathText, WithinRootAndParent) {
  // A folder counts as being within itself, and a trailing separator on either side makes no
  // difference.
  EXPECT_TRUE(platform::pathWithin("/home/p", "/home/p/", P));
  EXPECT_TRUE(platform::pathWithin("/home/p/x", "/home", P));
  // "/home/px" starts with the characters of "/home/p" but is its neighbour, so a match has to end
  // at a separator and a plain prefix test would be wrong.
  EXPECT_FALSE(platform::pathWithin("/home/px", "/home/p", P));
  EXPECT_TRUE(platform::pathWithin("C:\\USERS\\p", "c:\\users", W));
  // The root already ends in its separator; adding another before comparing would look for "//"
  // and find nothing inside it.
  EXPECT_TRUE(platform::pathWithin("/anything", "/", P));
  EXPECT_TRUE(platform::isRootPath("/", P));
  // The answer is about the cleaned path: "//." comes down to "/", and "D:/" to "D:\".
  EXPECT_TRUE(platform::isRootPath("//.", P));
  EXPECT_TRUE(platform::isRootPath("D:/", W));
  EXPECT_TRUE(platform::isRootPath("\\\\srv\\share", W));
  EXPECT_FALSE(platform::isRootPath("C:\\x", W));
  EXPECT_EQ(platform::parentPath("/a/b/tarn-launcher", P), "/a/b");
  // The parent of a top-level name keeps the root's separator. For "C:\x.exe" this matters in
  // particular: "C:" without the backslash would mean the drive's current folder.
  EXPECT_EQ(platform::parentPath("/tarn-launcher", P), "/");
  EXPECT_EQ(platform::parentPath("C:\\P\\TARN Launcher\\tarn-launcher.exe", W), "C:\\P\\TARN Launcher");
  EXPECT_EQ(platform::parentPath("C:\\x.exe", W), "C:\\");
}

// --- installation texts --------------------------------------------------------------

TEST(InstallText, Folders) {
  // The rules decide both the name and the depth: Windows gets a "Programs" level and the display
  // name with its space, POSIX the lower-case name directly under the data folder.
  EXPECT_EQ(installDirIn("C:\\Users\\player\\AppData\\Local", W),
            "C:\\Users\\player\\AppData\\Local\\Programs\\TARN Launcher");
  EXPECT_EQ(installDirIn("/home/p/.local/share", P), "/home/p/.local/share/tarn-launcher");
}

TEST(InstallText, Messages) {
  // The messages are compared whole, so a change of wording, line breaks or the "v" before a
  // version has to be made here as well.
  EXPECT_EQ(alreadyRunningNotice("1.2.16"), "TARN Launcher v1.2.16 is already running.");
  EXPECT_EQ(closeAndInstallQuestion("1.2.16", "1.2.17"),
            "TARN Launcher v1.2.16 is currently running.\n\nClose it and install v1.2.17 now?\n"
            "(a game playing through the tunnel will be disconnected)");
  EXPECT_EQ(manualCloseNotice(W),
            "The running launcher could not be closed automatically.\n\nClose it manually (Task Manager: "
            "tarn-launcher.exe), then run this installer again.");
  // The folder text is put in as given; "%AppData%" is shown to the user and not expanded.
  EXPECT_EQ(removedNotice("%AppData%\\tarn-launcher"),
            "TARN Launcher has been removed.\n\nSettings and logs were kept in %AppData%\\tarn-launcher.");
  EXPECT_EQ(uninstalledLogLine("%AppData%\\tarn-launcher"),
            "launcher: uninstalled (settings/logs kept in %AppData%\\tarn-launcher)");
}

TEST(InstallText, UninstallEntry) {
  const std::string target = "C:\\Users\\player\\AppData\\Local\\Programs\\TARN Launcher\\tarn-launcher.exe";
  // The path contains a space, so without the quotes the command line would break after "TARN" and
  // the switch would not reach the launcher.
  EXPECT_EQ(uninstallString(target),
            "\"C:\\Users\\player\\AppData\\Local\\Programs\\TARN Launcher\\tarn-launcher.exe\" -uninstall");
  // Bytes are divided by 1024 and rounded down: 12345678 / 1024 is 12056.3, giving 12056, and 1023
  // bytes give 0.
  EXPECT_EQ(estimatedSizeKiB(12345678), 12056u);
  EXPECT_EQ(estimatedSizeKiB(1023), 0u);
  // 2^50 bytes are 2^40 KiB, more than a 32-bit registry number holds. The result stops at the
  // largest value; cutting it to 32 bits would give 0.
  EXPECT_EQ(estimatedSizeKiB(uint64_t{1} << 50), 0xFFFFFFFFu);

  auto values = uninstallEntryValues("D", target, "1.2.17", "https://site/", 12345678);
  std::vector<std::string> names;
  for (const auto& v : values) names.push_back(v.name);
  // The order is part of the check, since the lines below pick values by position: 3 is
  // DisplayIcon, 7 NoModify, 9 EstimatedSize.
  EXPECT_EQ(names, (std::vector<std::string>{"DisplayName", "DisplayVersion", "Publisher", "DisplayIcon",
                                             "InstallLocation", "UninstallString", "URLInfoAbout", "NoModify",
                                             "NoRepair", "EstimatedSize"}));
  EXPECT_EQ(values[0].text, "TARN Launcher");
  EXPECT_EQ(values[2].text, "TARN");
  EXPECT_EQ(values[3].text, target);
  EXPECT_EQ(values[4].text, "D");
  EXPECT_EQ(values[6].text, "https://site/");
  // An entry value carries either text or a number; the numeric ones leave the text empty.
  EXPECT_FALSE(values[7].text);
  EXPECT_EQ(values[7].number, 1u);
  EXPECT_EQ(values[9].number, 12056u);
  // With no known size EstimatedSize is left out, not written as 0, so nine of the ten values
  // remain.
  EXPECT_EQ(uninstallEntryValues("D", target, "1.2.17", "https://site/", std::nullopt).size(), 9u);
}

TEST(InstallText, EntryFileKeepsOtherValues) {
  auto values = uninstallEntryValues("/i", "/i/tarn-launcher", "1.2.18", "https://site/", std::nullopt);
  // Keys already in the file are updated in their place, keys the launcher does not know stay, and
  // missing ones are appended in the order of the values. EstimatedSize=7 survives because a size
  // of nullopt yields no such value to overwrite it with.
  std::string merged = mergeEntryFile("Custom=x\nDisplayVersion=1.2.17\nEstimatedSize=7\n", values);
  EXPECT_EQ(
      merged,
      "Custom=x\nDisplayVersion=1.2.18\nEstimatedSize=7\nDisplayName=TARN Launcher\nPublisher=TARN\n"
      "DisplayIcon=/i/tarn-launcher\nInstallLocation=/i\nUninstallString=\"/i/tarn-launcher\" -uninstall\n"
      "URLInfoAbout=https://site/\nNoModify=1\nNoRepair=1\n");
  // Written twice, the same file.
  EXPECT_EQ(mergeEntryFile(merged, values), merged);
}

TEST(InstallText, DeferredRemovalCommand) {
  const std::string dir = "C:\\Users\\player\\AppData\\Local\\Programs\\TARN Launcher";
  auto text = deferredRemovalCommand(dir);
  // ASSERT is needed here because the next lines dereference the optional.
  ASSERT_TRUE(text);
  // Three pings go out about a second apart, so ping serves as a wait of roughly two seconds
  // before rmdir; Windows does not delete an executable that is still running. The single "&" runs
  // rmdir whatever ping's result was.
  EXPECT_EQ(*text, "ping 127.0.0.1 -n 3 > nul & rmdir /s /q \"" + dir + "\"");
  // The interpreter gets the text after /C exactly as written: it begins
  // with no quote, so cmd strips none of the folder's quotes.
  EXPECT_EQ(platform::interpreterCommandLine("C:\\Windows\\system32\\cmd.exe", *text),
            "C:\\Windows\\system32\\cmd.exe /C ping 127.0.0.1 -n 3 > nul & rmdir /s /q \"" + dir + "\"");
  // The interpreter's own path is quoted only when it needs it, here for the space; the command
  // after /C is passed on untouched in both cases.
  EXPECT_EQ(platform::interpreterCommandLine("C:\\Win dows\\cmd.exe", "x"), "\"C:\\Win dows\\cmd.exe\" /C x");
  // No quoting helps with these names: cmd expands % even inside quotes, a quote would end the
  // quoted folder early, and a line break would end the command. Since the command deletes a whole
  // tree, such a folder yields no command at all.
  for (std::string bad : {"C:\\Users\\50%off\\TARN Launcher", "C:\\a\"b\\TARN Launcher", "C:\\a\nb"})
    EXPECT_FALSE(deferredRemovalCommand(bad)) << bad;
}

TEST(InstallText, RemovalRefusal) {
  struct Case {
    PathRules rules;
    std::string dir, home;
    bool refused;
  };
  const std::vector<Case> cases = {
      {P, "/home/p/.local/share/tarn-launcher", "/home/p", false},
      {P, "", "/home/p", true},
      {P, "/", "/home/p", true},
      {P, "/x/..", "/home/p", true},
      {P, "relative/tarn-launcher", "/home/p", true},
      {P, "/home/p", "/home/p/", true},
      {P, "/home", "/home/p", true},  // holds the home folder
      {W, "C:\\Users\\p\\AppData\\Local\\Programs\\TARN Launcher", "C:\\Users\\p", false},
      {W, "C:\\", "C:\\Users\\p", true},
      {W, "c:\\users\\P", "C:\\Users\\p", true},
      {W, "\\\\srv\\share", "C:\\Users\\p", true},
      {W, "Programs\\TARN Launcher", "C:\\Users\\p", true},
  };
  // A refusal is returned as a value, so an empty optional means that the folder may be removed.
  for (const auto& c : cases)
    EXPECT_EQ(removalRefusal(c.dir, c.home, c.rules).has_value(), c.refused) << c.dir << " | " << c.home;
}

TEST(InstallText, DesktopEntry) {
  EXPECT_EQ(desktopExecArg("/home/p/.local/share/tarn-launcher/tarn-launcher"),
            "\"/home/p/.local/share/tarn-launcher/tarn-launcher\"");
  // Quote, backquote, dollar and backslash escaped inside the quotes, the
  // backslashes then escaped again as a string value; % doubled.
  EXPECT_EQ(desktopExecArg("/a b/\"q\"/`x`/$HOME/\\/100%"),
            "\"/a b/\\\\\"q\\\\\"/\\\\`x\\\\`/\\\\$HOME/\\\\\\\\/100%%\"");

  // The entry names the program twice, once to start it and once for the Uninstall action, where
  // -uninstall stands outside the quotes so that it is an argument of its own.
  auto entry =
      desktopEntry("/d/tarn-launcher", "/d", "TARN Launcher - DDoS-protected game tunnel", "tarn-launcher");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry,
            "[Desktop Entry]\nType=Application\nVersion=1.5\nName=TARN Launcher\n"
            "Comment=TARN Launcher - DDoS-protected game tunnel\nExec=\"/d/tarn-launcher\"\nPath=/d\n"
            "Icon=tarn-launcher\nTerminal=false\nCategories=Game;Network;\nActions=Uninstall;\n\n"
            "[Desktop Action Uninstall]\nName=Uninstall\nExec=\"/d/tarn-launcher\" -uninstall\n");
  // Desktop entries hold one key per line, so a line break in a path would start a new line of its
  // own; no entry is produced then.
  EXPECT_FALSE(desktopEntry("/d/x\ny", "/d", "desc", "icon"));
}

#ifndef _WIN32
// --- the file steps on a real (temporary) home ----------------------------------------

using testing_support::EnvVar;
using testing_support::readAll;
using testing_support::TempDir;

// Gives a test its own home, data and config folders and no display, so that the install steps
// stay out of the real user's folders. Members are initialised in the order they are declared, so
// tmp must stay first: the variables below it take their values from tmp.path.
struct Home {
  TempDir tmp;
  EnvVar home{"HOME", (tmp.path / "home").string()};
  EnvVar data{"XDG_DATA_HOME", (tmp.path / "data").string()};
  EnvVar cfg{"XDG_CONFIG_HOME", (tmp.path / "cfg").string()};
  EnvVar display{"DISPLAY", std::nullopt};
  EnvVar wayland{"WAYLAND_DISPLAY", std::nullopt};
  // Has to agree with what installDir() derives from XDG_DATA_HOME; InstalledVersionIsTrimmed
  // checks that it does.
  fs::path dir() const { return tmp.path / "data" / "tarn-launcher"; }
  fs::path target() const { return dir() / "tarn-launcher"; }
  // Only the home folder is made in advance. The data and config folders do not exist until a test
  // or the installation creates them.
  Home() { fs::create_directories(tmp.path / "home"); }
};

// Creates the parent folders too, so a test can place a file at any depth in one call. The stream
// is a temporary that closes at the end of its statement, so the content is on file when the
// function returns.
void writeBytes(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

TEST(InstallSteps, InstalledVersionIsTrimmed) {
  Home h;
  EXPECT_EQ(installDir(), h.dir().string());
  // Neither the folder nor version.txt exists yet; that reads as an empty version, not as an
  // error.
  EXPECT_EQ(installedVersion(h.dir().string()), "");
  writeBytes(h.dir() / "version.txt", "  1.2.17 \r\n");
  EXPECT_EQ(installedVersion(h.dir().string()), "1.2.17");
}

TEST(InstallSteps, NoFolderToInstallInto) {
  Home h;
  EnvVar noHome("HOME", std::nullopt);
  // The XDG rules allow only absolute paths here, so a relative value counts as unset. With HOME
  // gone as well there is nothing to fall back on, and both functions answer with an empty result.
  EnvVar noData("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(installDir(), "");
  EXPECT_TRUE(shortcutPaths().empty());
}

TEST(InstallSteps, ShortcutPaths) {
  if (!platform::lookPath("xdg-user-dir")) GTEST_SKIP() << "needs xdg-user-dir (Debian: xdg-user-dirs)";
  Home h;
  const std::string menu = (h.tmp.path / "data" / "applications" / "tarn-launcher.desktop").string();
  // No desktop folder: the menu alone.
  EXPECT_EQ(shortcutPaths(), std::vector<std::string>{menu});
  // No user-dirs.dirs exists yet, so xdg-user-dir answers with its default, the Desktop folder in
  // the home; the shortcut is added now that this folder exists.
  fs::create_directories(h.tmp.path / "home" / "Desktop");
  EXPECT_EQ(
      shortcutPaths(),
      (std::vector<std::string>{menu, (h.tmp.path / "home" / "Desktop" / "tarn-launcher.desktop").string()}));
  // A configured desktop folder, and one configured as the home folder itself.
  fs::create_directories(h.tmp.path / "home" / "Schreibtisch");
  writeBytes(h.tmp.path / "cfg" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(shortcutPaths().back(),
            (h.tmp.path / "home" / "Schreibtisch" / "tarn-launcher.desktop").string());
  // Pointing the desktop at the home folder is the xdg-user-dirs way of having none, so no
  // shortcut may end up in the home folder itself.
  writeBytes(h.tmp.path / "cfg" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  EXPECT_EQ(shortcutPaths(), std::vector<std::string>{menu});
}

TEST(InstallSteps, InstallReplacesTheOldCopyAndItsLeftover) {
  Home h;
  writeBytes(h.tmp.path / "download" / "tarn-launcher", "new launcher");
  // The copy becomes a program only if its source is one, so the download needs its execute bit
  // for the permission check below.
  fs::permissions(h.tmp.path / "download" / "tarn-launcher", fs::perms::owner_all);
  writeBytes(h.target(), "old launcher");
  // A leftover of an earlier update occupies the name to which the installed copy is moved aside;
  // it must not stop this update.
  writeBytes(h.target().string() + ".old", "older leftover");

  ASSERT_TRUE(installSelf((h.tmp.path / "download" / "tarn-launcher").string(), h.dir().string(),
                          h.target().string()));
  EXPECT_EQ(readAll(h.target()), "new launcher");
  EXPECT_NE(fs::status(h.target()).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(h.target().string() + ".old"));
  EXPECT_FALSE(fs::exists(h.target().string() + ".new"));
  EXPECT_EQ(readAll(h.dir() / "version.txt"), std::string(build::Version) + "\n");
  EXPECT_TRUE(fs::exists(h.tmp.path / "data" / "applications" / "tarn-launcher.desktop"));
  // The size comes from the installed file: "new launcher" is 12 bytes, which rounds down to 0
  // KiB.
  EXPECT_TRUE(readAll(h.dir() / "uninstall-entry").find("EstimatedSize=0\n") != std::string::npos);
}

TEST(InstallSteps, FailedReplacementKeepsTheInstalledCopy) {
  Home h;
  writeBytes(h.tmp.path / "download" / "tarn-launcher", "new launcher");
  writeBytes(h.target(), "old launcher");
  // Where the old copy would be moved aside stands a folder that cannot be
  // removed or replaced.
  writeBytes(h.target().string() + ".old/keep", "x");

  auto st = installSelf((h.tmp.path / "download" / "tarn-launcher").string(), h.dir().string(),
                        h.target().string());
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this tests for a prefix; the rest is the
  // system's own message and may differ.
  EXPECT_EQ(st.error().text.rfind("replace " + h.target().string() + ": ", 0), 0u) << st.error().text;
  EXPECT_EQ(readAll(h.target()), "old launcher");
  // The new copy was already written beside the target when the replacement failed, so it has to
  // be cleared away again.
  EXPECT_FALSE(fs::exists(h.target().string() + ".new"));

  // A copy that cannot be read changes nothing either.
  auto missing = installSelf((h.tmp.path / "nowhere").string(), h.dir().string(), h.target().string());
  EXPECT_FALSE(missing);
  EXPECT_EQ(readAll(h.target()), "old launcher");
}

TEST(InstallSteps, QuestionWithoutDisplayAnswersNo) {
  Home h;
  ::testing::internal::CaptureStderr();
  // With no display the text goes to stderr and the answer is the one that changes nothing: No to
  // a question, OK to a notice.
  EXPECT_EQ(messageBox("Remove TARN Launcher from this computer?", platform::kBoxQuestion),
            platform::kAnswerNo);
  EXPECT_EQ(messageBox("a notice", platform::kBoxNotice), platform::kAnswerOK);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Remove TARN Launcher from this computer?\n"), std::string::npos) << err;
  EXPECT_NE(err.find("a notice\n"), std::string::npos) << err;
}

// Links planted where the install writes (another program of the user's,
// or a left-over) are replaced; the files they point to stay untouched.
TEST(InstallSteps, PlantedLinksAreReplacedNotWrittenThrough) {
  Home h;
  writeBytes(h.tmp.path / "download" / "tarn-launcher", "new launcher");
  fs::permissions(h.tmp.path / "download" / "tarn-launcher", fs::perms::owner_all);
  const fs::path menuFile = h.tmp.path / "data" / "applications" / "tarn-launcher.desktop";
  const fs::path icon = h.tmp.path / "data" / "icons" / "hicolor" / "256x256" / "apps" / "tarn-launcher.png";
  // These are the names the installation writes to directly or through a temporary file. The order
  // matters only in that link i points to victim i, which lets a failure name the link that was
  // followed.
  const std::vector<fs::path> planted = {h.dir() / "version.txt", h.target().string() + ".new",
                                         h.dir() / "uninstall-entry", menuFile, icon};
  for (size_t i = 0; i < planted.size(); ++i) {
    fs::path victim = h.tmp.path / "victims" / std::to_string(i);
    writeBytes(victim, "victim");
    fs::create_directories(planted[i].parent_path());
    fs::create_symlink(victim, planted[i]);
  }

  ASSERT_TRUE(installSelf((h.tmp.path / "download" / "tarn-launcher").string(), h.dir().string(),
                          h.target().string()));
  for (size_t i = 0; i < planted.size(); ++i)
    EXPECT_EQ(readAll(h.tmp.path / "victims" / std::to_string(i)), "victim") << planted[i];
  // symlink_status looks at the name itself; fs::status would follow a surviving link to its
  // victim and report a regular file.
  for (const fs::path& p : {h.dir() / "version.txt", h.dir() / "uninstall-entry", menuFile, icon, h.target()})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
  // The ".new" copy was renamed to the target, so not even a link may remain under that name;
  // fs::exists on the plain path would follow one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.target().string() + ".new")));
  EXPECT_EQ(readAll(h.target()), "new launcher");
  EXPECT_EQ(readAll(h.dir() / "version.txt"), std::string(build::Version) + "\n");
  // The permissions are exact, so they must not depend on the umask of whoever runs the
  // installation.
  EXPECT_EQ(fs::status(menuFile).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(icon).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(h.dir() / "version.txt").permissions(), fs::perms(0644));
  // Nothing of the temporary files is left beside them.
  for (const auto& e : fs::directory_iterator(h.dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(InstallSteps, CopyFileMakesAProgramOfAProgramAndRemovesAFailedCopy) {
  TempDir t;
  writeBytes(t.path / "src", std::string(200000, 'x'));
  // The source has mode 0740 and the copy must have 0755: the mode is not carried over bit by bit,
  // an executable source simply gives an executable that everyone can run.
  fs::permissions(t.path / "src", fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(platform::copyFile((t.path / "src").string(), (t.path / "dst").string()));
  EXPECT_EQ(readAll(t.path / "dst"), std::string(200000, 'x'));
  EXPECT_EQ(fs::status(t.path / "dst").permissions(), fs::perms(0755));
  auto st = platform::copyFile((t.path / "missing").string(), (t.path / "dst2").string());
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(t.path / "dst2"));
}

#else
// --- Windows: the real shell link object and registry -------------------------------

std::string utf8(const fs::path& p) {
  // On Windows path.string() converts to the active code page and can fail or lose characters;
  // u8string() gives UTF-8, which only needs its bytes moved into a std::string.
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::wstring wide(const std::string& s) {
  // The first call only measures, the second fills the buffer. The length is passed instead of -1,
  // so n counts no terminator; an empty string gives n = 0 and an empty result.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

struct Scratch {
  fs::path path;
  Scratch() {
    wchar_t buf[MAX_PATH];
    ::GetTempPathW(MAX_PATH, buf);
    // Process id and tick count keep apart the folders of test runs that overlap or follow each
    // other.
    path = fs::path(buf) / ("tarn-install-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                            std::to_string(::GetTickCount64()));
    fs::create_directories(path);
  }
  ~Scratch() {
    // The error_code form does not throw on a failed removal, which in a destructor would end the
    // whole test program; at worst a folder stays behind.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str(const char* name) const { return utf8(path / name); }
};

// What a link file says, read back through IShellLinkW.
struct LinkInfo {
  std::wstring path, dir, desc;
};
// COM must already be initialised on the calling thread. A failure gives empty fields instead of
// an error, so the caller's comparisons fail.
LinkInfo readLink(const std::string& lnk) {
  LinkInfo info;
  IShellLinkW* link = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
    return info;
  IPersistFile* pf = nullptr;
  // The link's file side is a second interface of the same object: loading through it fills what
  // the getters below return. It holds a reference of its own and needs its own Release.
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf)))) {
    if (SUCCEEDED(pf->Load(wide(lnk).c_str(), STGM_READ))) {
      wchar_t buf[MAX_PATH * 2] = {};
      if (SUCCEEDED(link->GetPath(buf, MAX_PATH * 2, nullptr, 0))) info.path = buf;
      // Cleared so that text left from the previous getter cannot pass for the next field.
      buf[0] = 0;
      if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH * 2))) info.dir = buf;
      buf[0] = 0;
      if (SUCCEEDED(link->GetDescription(buf, MAX_PATH * 2))) info.desc = buf;
    }
    pf->Release();
  }
  link->Release();
  return info;
}

TEST(WindowsShortcut, CreatesAndOverwritesALink) {
  Scratch s;
  std::ofstream(s.path / "tarn-launcher.exe") << "MZ";
  const std::string target = s.str("tarn-launcher.exe");
  const std::string lnk = s.str("TARN Launcher.lnk");
  // Called before this test initialises COM, so createShortcut has to see to that itself. The
  // second call finds the link in place, and the description read back must be the new one.
  ASSERT_TRUE(createShortcut(lnk, target, utf8(s.path), "first"));
  auto st = createShortcut(lnk, target, utf8(s.path), std::string(kShortcutDescription));
  ASSERT_TRUE(st) << st.error().text;

  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  LinkInfo info = readLink(lnk);
  ::CoUninitialize();
  // Compared as paths because the shell may hand the text back in a different but equivalent form.
  EXPECT_TRUE(platform::samePath(std::string(info.path.begin(), info.path.end()), target, W));
  EXPECT_TRUE(platform::samePath(std::string(info.dir.begin(), info.dir.end()), utf8(s.path), W));
  EXPECT_EQ(info.desc, wide(std::string(kShortcutDescription)));
}

TEST(WindowsShortcut, ThreadInMultithreadedModeStillGetsItsLink) {
  Scratch s;
  std::ofstream(s.path / "t.exe") << "MZ";
  Status st;
  // A thread of its own keeps the COM mode chosen here away from the other tests; join() also
  // makes sure st is written before it is read below.
  std::thread([&] {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // createShortcut must leave the thread's own initialisation alone. Had it released one too
    // many, the call after it would start COM afresh and answer S_OK. The two CoUninitialize calls
    // match the two initialisations made in this lambda.
    st = createShortcut(s.str("t.lnk"), s.str("t.exe"), utf8(s.path), "d");
    // COM is still initialised for this thread: a second initialisation in
    // the same mode answers S_FALSE.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    ::CoUninitialize();
    ::CoUninitialize();
  }).join();
  EXPECT_TRUE(st) << st.error().text;
  EXPECT_TRUE(fs::exists(s.path / "t.lnk"));
}

TEST(WindowsShortcut, MissingFolderFailsWithTheSaveResult) {
  Scratch s;
  std::ofstream(s.path / "t.exe") << "MZ";
  auto st = createShortcut(s.str("no-such-folder\\x.lnk"), s.str("t.exe"), utf8(s.path), "d");
  ASSERT_FALSE(st);
  // The prefix shows that everything up to saving worked and that the result code of that step is
  // passed on.
  EXPECT_EQ(st.error().text.rfind("IPersistFile.Save: 0x", 0), 0u) << st.error().text;
  // The explicit length keeps the zero byte inside the string. Windows would read such a path only
  // up to "a", so it has to be turned down before it gets there.
  auto nul = createShortcut(s.str("x.lnk"), std::string("a\0b", 3), utf8(s.path), "d");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "invalid argument");
}

// The entry lives under the real HKEY_CURRENT_USER key: the test removes it.
TEST(WindowsUninstallEntry, WritesRefreshesAndDeletes) {
  Scratch s;
  {
    // The inner block closes the file before its size is read; 12345678 bytes must appear as 12056
    // KiB below.
    std::ofstream exe(s.path / "tarn-launcher.exe", std::ios::binary);
    exe << std::string(12345678, 'x');
  }
  const std::string target = s.str("tarn-launcher.exe");
  const std::string key(kUninstallKey);
  {
    auto k = platform::RegKey::create(key);
    ASSERT_TRUE(k);
    // Stands for a value that the launcher does not write itself: it must survive, while the old
    // DisplayVersion beside it is replaced.
    ASSERT_TRUE(k->setString("Comments", "kept"));
    ASSERT_TRUE(k->setString("DisplayVersion", "0.0.1"));
  }
  auto st = writeUninstallEntry(utf8(s.path), target);
  ASSERT_TRUE(st) << st.error().text;
  {
    auto k = platform::RegKey::open(key);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->getString("DisplayName").value_or(""), "TARN Launcher");
    EXPECT_EQ(k->getString("DisplayVersion").value_or(""), std::string(build::Version));
    EXPECT_EQ(k->getString("Publisher").value_or(""), "TARN");
    EXPECT_EQ(k->getString("DisplayIcon").value_or(""), target);
    EXPECT_EQ(k->getString("InstallLocation").value_or(""), utf8(s.path));
    EXPECT_EQ(k->getString("UninstallString").value_or(""), "\"" + target + "\" -uninstall");
    EXPECT_EQ(k->getString("URLInfoAbout").value_or(""), std::string(build::CommunitySite));
    // A missing value reads as 0 here, so it fails the comparison just as a wrong one does.
    EXPECT_EQ(k->getDword("NoModify").value_or(0), 1u);
    EXPECT_EQ(k->getDword("NoRepair").value_or(0), 1u);
    EXPECT_EQ(k->getDword("EstimatedSize").value_or(0), 12056u);
    EXPECT_EQ(k->getString("Comments").value_or(""), "kept");
  }
  // Without a readable executable the size stays as it was.
  ASSERT_TRUE(writeUninstallEntry(utf8(s.path), s.str("gone.exe")));
  EXPECT_EQ(platform::RegKey::open(key)->getDword("EstimatedSize").value_or(0), 12056u);

  EXPECT_TRUE(deleteUninstallEntry(""));
  // The key is already gone, and a second deletion reports that as an error with a text rather
  // than as success.
  auto again = deleteUninstallEntry("");
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().text.empty());
  EXPECT_FALSE(platform::RegKey::open(key));
}
#endif

}  // namespace
}  // namespace tarn::app
