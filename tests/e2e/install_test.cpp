// Installing as a player meets it: the real tarn-launcher started from the
// build folder (a "download") or from the installation folder, on a
// player's machine made of temporary folders (home, data, configuration),
// with message boxes answered by a stand-in "zenity" that writes down what
// it was shown. Another launcher is recognised on 127.0.0.1:7779, so these
// cases run one at a time (CTest resource lock "port7779").
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e/support.h"
#include "support/build_paths.h"
#include "support/http_server.h"
#include "ui/caller.h"

namespace tarn::e2e {
namespace {

const std::string version = TARN_VERSION;

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// One message box as the stand-in saw it.
struct Box {
  std::string kind;  // "--question" or "--info"
  std::string text;
};

// A player's machine. The launcher under test always gets the same options:
// no fixed ports, no browser, no network services.
struct Machine {
  TempDir dir;
  fs::path home() const { return dir.path / "home"; }
  fs::path desktop() const { return home() / "Desktop"; }
  fs::path dataHome() const { return dir.path / "data"; }
  fs::path installDir() const { return dataHome() / "tarn-launcher"; }
  fs::path target() const { return installDir() / "tarn-launcher"; }
  fs::path versionFile() const { return installDir() / "version.txt"; }
  fs::path entryFile() const { return installDir() / "uninstall-entry"; }
  fs::path menuFile() const { return dataHome() / "applications" / "tarn-launcher.desktop"; }
  fs::path desktopFile() const { return desktop() / "tarn-launcher.desktop"; }
  fs::path icon() const {
    return dataHome() / "icons" / "hicolor" / "256x256" / "apps" / "tarn-launcher.png";
  }
  fs::path data() const { return dir.path / "cfg" / "tarn-launcher"; }
  fs::path log() const { return data() / "launcher.log"; }
  fs::path oldLog() const { return data() / "launcher.log.old"; }
  fs::path boxes() const { return dir.path / "boxes.txt"; }
  fs::path go() const { return dir.path / "go"; }
  std::vector<std::string> args;

  Machine() {
    fs::create_directories(desktop());
    fs::create_directories(dir.path / "cfg");
    // Records the box, waits for the test's go when asked to (a question
    // only), and answers as TARN_TEST_ANSWER says.
    writeFile(dir.path / "bin" / "zenity",
              "#!/bin/sh\n"
              "{ printf '%s\\n' \"$1\" \"$3\"; echo '--end--'; } >> '" +
                  boxes().string() +
                  "'\n"
                  "if [ \"$1\" = --question ] && [ -n \"$TARN_TEST_WAIT\" ]; then\n"
                  "  i=0; while [ ! -e '" +
                  go().string() +
                  "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                  "fi\n"
                  "[ \"$1\" = --question ] && [ \"$TARN_TEST_ANSWER\" != yes ] && exit 1\n"
                  "exit 0\n",
              true);
    args = {"-ui",         "127.0.0.1:0",     "-localbase",  std::to_string(freeBase(42)),
            "-no-browser", "-discovery-pub=", "-access-url="};
  }
  ~Machine() { killProcessesIn(dir.path); }

  EnvChanges env(const std::string& answer = "yes", bool display = true, bool wait = false) const {
    return {
        {"HOME", home().string()},
        {"XDG_CONFIG_HOME", (dir.path / "cfg").string()},
        {"XDG_DATA_HOME", dataHome().string()},
        {"PATH", (dir.path / "bin").string() + ":" + std::getenv("PATH")},
        {"DISPLAY", display ? std::optional<std::string>(":tarn-test") : std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"TARN_TEST_ANSWER", answer},
        {"TARN_TEST_WAIT", wait ? std::optional<std::string>("1") : std::nullopt},
        {"TARN_STATUS_URL", "http://127.0.0.1:9/launcher/status.json"},
        {"TARN_LINKS_URL", "http://127.0.0.1:9/launcher/links.json"},
    };
  }

  // Starts exe with the machine's options and extra ones after them.
  std::unique_ptr<Child> start(const fs::path& exe, const std::vector<std::string>& extra = {},
                               const EnvChanges& env = {}) const {
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, env.empty() ? this->env() : env, false);
  }

  // A copy of the launcher placed as installed, with this version recorded.
  void preinstall(const std::string& recorded, bool realCopy = true) const {
    fs::create_directories(installDir());
    if (realCopy) {
      fs::copy_file(tarn::build::launcherExe(), target(), fs::copy_options::overwrite_existing);
    } else {
      writeFile(target(), "#!/bin/sh\nexit 0\n", true);
    }
    writeFile(versionFile(), recorded + "\n");
  }

  std::vector<Box> shownBoxes() const {
    std::vector<Box> out;
    std::istringstream in(readFile(boxes()));
    std::string line, kind, text;
    bool haveKind = false;
    while (std::getline(in, line)) {
      if (line == "--end--") {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        out.push_back({kind, text.substr(text.find('=') + 1)});
        haveKind = false;
        text.clear();
      } else if (!haveKind) {
        kind = line;
        haveKind = true;
      } else {
        text += line + "\n";
      }
    }
    return out;
  }

  // The installed copy's process once it serves; nothing when none does.
  std::optional<pid_t> installedRunning() const {
    std::optional<pid_t> pid;
    waitFor([&] {
      auto pids = processesIn(installDir());
      if (pids.empty() || !contains(readFile(log()), std::string(runningLine))) return false;
      pid = pids.front();
      return true;
    });
    return pid;
  }

  std::vector<std::string> expectedCommandLine(const fs::path& exe,
                                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out = {exe.string()};
    out.insert(out.end(), args.begin(), args.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
};

// Another launcher's control panel on 127.0.0.1:7779: a real launcher run
// in place in browser mode, with a machine of its own.
struct RunningLauncher {
  Machine m;
  std::unique_ptr<Child> proc;
  RunningLauncher() {
    m.args = {"-portable",
              "-ui",
              "127.0.0.1:7779",
              "-localbase",
              std::to_string(freeBase(42)),
              "-no-browser",
              "-discovery-pub=",
              "-access-url="};
    proc = m.start(tarn::build::launcherExe());
    if (!waitFor([] { return http("GET", "127.0.0.1:7779", "/meta").status == 200; }))
      throw std::runtime_error("the running launcher's panel did not answer on 127.0.0.1:7779");
  }
  void stop() {
    proc->signal(SIGTERM);
    proc->wait();
  }
};

bool hasDesktopLookup() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((fs::path(d) / "xdg-user-dir").c_str(), X_OK) == 0) return true;
  return false;
}

bool isPng256(const std::string& png) {
  // Signature, then the IHDR chunk: width and height as big-endian words.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
    return false;
  auto word = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned char>(png[at + 3]);
  };
  return word(16) == 256 && word(20) == 256;
}

TEST(Install, DownloadInstallsItselfAndStartsTheInstalledCopy) {
  Machine m;
  auto download = m.start(tarn::build::launcherExe());
  ASSERT_EQ(download->wait(), 0);

  auto pid = m.installedRunning();
  ASSERT_TRUE(pid) << readFile(m.log());
  EXPECT_EQ(commandLineOf(*pid), m.expectedCommandLine(m.target()));
  EXPECT_TRUE(
      contains(readFile(m.oldLog()), "launcher: installed v" + version + " to " + m.installDir().string()))
      << readFile(m.oldLog());

  EXPECT_EQ(fs::file_size(m.target()), fs::file_size(tarn::build::launcherExe()));
  EXPECT_NE(fs::status(m.target()).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(readFile(m.versionFile()), version + "\n");
  EXPECT_FALSE(fs::exists(m.target().string() + ".new"));
  EXPECT_FALSE(fs::exists(m.target().string() + ".old"));
  std::vector<fs::path> files = {m.menuFile()};
  // The desktop folder is found through xdg-user-dir (Debian: xdg-user-dirs).
  if (hasDesktopLookup()) files.push_back(m.desktopFile());
  for (const fs::path& f : files) {
    std::string entry = readFile(f);
    EXPECT_TRUE(contains(entry, "Exec=\"" + m.target().string() + "\"\n")) << f << "\n" << entry;
    EXPECT_TRUE(contains(entry, "Comment=TARN Launcher - DDoS-protected game tunnel\n")) << entry;
    EXPECT_TRUE(contains(entry, "[Desktop Action Uninstall]\n")) << entry;
    EXPECT_NE(fs::status(f).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  EXPECT_TRUE(isPng256(readFile(m.icon())));
  std::string entry = readFile(m.entryFile());
  EXPECT_TRUE(contains(entry, "DisplayVersion=" + version + "\n")) << entry;
  EXPECT_TRUE(contains(entry, "UninstallString=\"" + m.target().string() + "\" -uninstall\n")) << entry;
  EXPECT_TRUE(m.shownBoxes().empty());
}

TEST(Install, InstalledCopyRefreshesItsEntryAndRuns) {
  Machine m;
  m.preinstall(version);
  writeFile(m.entryFile(), "DisplayVersion=0.0.1\nComment=kept\n");

  auto installed = m.start(m.target());
  auto pid = m.installedRunning();
  ASSERT_TRUE(pid) << readFile(m.log());
  EXPECT_EQ(*pid, installed->pid());  // it runs itself, no hand-off
  std::string entry = readFile(m.entryFile());
  EXPECT_TRUE(entry.starts_with("DisplayVersion=" + version + "\nComment=kept\nDisplayName=TARN Launcher\n"))
      << entry;
  EXPECT_TRUE(contains(entry, "EstimatedSize=" + std::to_string(fs::file_size(m.target()) / 1024) + "\n"))
      << entry;
  EXPECT_FALSE(contains(readFile(m.log()), "installed v")) << readFile(m.log());
}

TEST(Install, NewerInstalledCopyTakesOver) {
  Machine m;
  m.preinstall("99.0.0");
  auto download = m.start(tarn::build::launcherExe());
  ASSERT_EQ(download->wait(), 0);

  auto pid = m.installedRunning();
  ASSERT_TRUE(pid) << readFile(m.log());
  EXPECT_EQ(commandLineOf(*pid), m.expectedCommandLine(m.target()));
  EXPECT_TRUE(
      contains(readFile(m.oldLog()), "launcher: installed copy v99.0.0 is newer than this download (v" +
                                         version + ") - starting the installed copy"))
      << readFile(m.oldLog());
  EXPECT_EQ(readFile(m.versionFile()), "99.0.0\n");
  EXPECT_TRUE(m.shownBoxes().empty());
}

// The relay token given to the download reaches the installed copy, but not
// through its command line, which any local user can read.
TEST(Install, HandOffKeepsTheTokenOffTheCommandLine) {
  Machine m;
  m.preinstall("99.0.0");
  const std::string tok = "hand-off-token-e2e";
  auto download = m.start(tarn::build::launcherExe(), {"-token", tok});
  ASSERT_EQ(download->wait(), 0);

  auto pid = m.installedRunning();
  ASSERT_TRUE(pid) << readFile(m.log());
  EXPECT_EQ(commandLineOf(*pid), m.expectedCommandLine(m.target()));
  std::vector<std::string> env;
  std::istringstream in(readFile("/proc/" + std::to_string(*pid) + "/environ"));
  for (std::string e; std::getline(in, e, '\0');) env.push_back(e);
  EXPECT_EQ(std::ranges::count(env, "TARN_TOKEN=" + tok), 1) << "the installed copy's environment carries it";
}

TEST(Install, PortableRunsInPlace) {
  Machine m;
  auto portable = m.start(tarn::build::launcherExe(), {"-portable"});
  ASSERT_TRUE(waitFor([&] { return contains(readFile(m.log()), std::string(runningLine)); }))
      << readFile(m.log());
  EXPECT_TRUE(portable->running());
  EXPECT_FALSE(fs::exists(m.installDir()));
  EXPECT_FALSE(fs::exists(m.menuFile()));
  EXPECT_TRUE(m.shownBoxes().empty());
}

// --- with another launcher answering on 127.0.0.1:7779 ----------------------------

TEST(InstallWithRunningLauncher, SameVersionInstalledAndRunningGivesTheNotice) {
  RunningLauncher other;
  Machine m;
  m.preinstall(version, false);
  auto download = m.start(tarn::build::launcherExe());
  ASSERT_EQ(download->wait(), 0);

  auto boxes = m.shownBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, "--info");
  EXPECT_EQ(boxes[0].text, "TARN Launcher v" + version + " is already running.");
  EXPECT_TRUE(contains(readFile(m.log()), "launcher: v" + version + " already installed and running"));
  EXPECT_TRUE(processesIn(m.installDir()).empty());
  EXPECT_EQ(readFile(m.target()), "#!/bin/sh\nexit 0\n");
}

TEST(InstallWithRunningLauncher, BrowserModeLauncherCannotBeClosed) {
  RunningLauncher other;
  Machine m;
  m.preinstall("1.0.0", false);
  struct Case {
    std::string answer;
    std::vector<std::string> kinds;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"no", {"--question"}, "launcher: install declined (v" + version + " still running)"},
      {"yes",
       {"--question", "--info"},
       "launcher: running instance did not close (browser mode?) - manual close needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::remove(m.boxes());
    auto download = m.start(tarn::build::launcherExe(), {}, m.env(c.answer));
    ASSERT_EQ(download->wait(), 0);

    auto boxes = m.shownBoxes();
    ASSERT_EQ(boxes.size(), c.kinds.size());
    EXPECT_EQ(boxes[0].text, "TARN Launcher v" + version +
                                 " is currently running.\n\nClose it and install v" + version +
                                 " now?\n(a game playing through the tunnel will be disconnected)");
    if (boxes.size() > 1) {
      EXPECT_EQ(
          boxes[1].text,
          "The running launcher could not be closed automatically.\n\nClose it manually (System Monitor: "
          "tarn-launcher), then run this installer again.");
    }
    for (size_t i = 0; i < boxes.size(); ++i) EXPECT_EQ(boxes[i].kind, c.kinds[i]);
    EXPECT_TRUE(contains(readFile(m.log()), c.logLine)) << readFile(m.log());
    // Nothing was installed, and the other launcher still runs.
    EXPECT_EQ(readFile(m.versionFile()), "1.0.0\n");
    EXPECT_EQ(readFile(m.target()), "#!/bin/sh\nexit 0\n");
    EXPECT_TRUE(other.proc->running());
  }
}

TEST(InstallWithRunningLauncher, YesInstallsOnceTheRunningLauncherIsGone) {
  RunningLauncher other;
  Machine m;
  m.preinstall("1.0.0", false);
  auto download = m.start(tarn::build::launcherExe(), {}, m.env("yes", true, true));
  // The question is open: the player closes the other launcher, then says yes.
  ASSERT_TRUE(waitFor([&] { return m.shownBoxes().size() == 1; }));
  other.stop();
  writeFile(m.go(), "");
  ASSERT_EQ(download->wait(), 0);

  EXPECT_TRUE(m.installedRunning()) << readFile(m.log());
  EXPECT_EQ(readFile(m.versionFile()), version + "\n");
  EXPECT_EQ(m.shownBoxes().size(), 1u);
}

TEST(InstallWithRunningLauncher, UpdateWaitsForTheOldLauncherThenInstalls) {
  RunningLauncher other;
  Machine m;
  m.preinstall("1.0.0", false);
  auto update = m.start(tarn::build::launcherExe(), {"-update"});
  // The old launcher quits a moment after starting the new one. The pause
  // only makes it likelier that the new one sees it still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  other.stop();
  ASSERT_EQ(update->wait(), 0);

  auto pid = m.installedRunning();
  ASSERT_TRUE(pid) << readFile(m.log());
  EXPECT_EQ(commandLineOf(*pid), m.expectedCommandLine(m.target(), {"-update"}));
  EXPECT_EQ(readFile(m.versionFile()), version + "\n");
  EXPECT_TRUE(m.shownBoxes().empty());
}

// How an installing copy asks the running one to close: a POST marked as
// the launcher's own (the panel acts on nothing else; ui_test shows a
// current panel closing its window on it). A running copy that refuses it,
// such as an older version with other rules, stays, and the player is told
// to close it by hand. The running copy here is a stand-in on 127.0.0.1:7779
// that records what it is asked.
TEST(InstallWithRunningLauncher, AsksTheRunningLauncherToCloseWithAMarkedPost) {
  Machine m;
  m.preinstall("1.0.0", false);
  testsupport::HttpServer running(7779);
  running.handle("/meta", testsupport::Reply::json(R"({"version":"1.0.0"})"));
  running.handle("/win/close", testsupport::Reply::text(403, "cross-site request refused\n"));
  auto download = m.start(tarn::build::launcherExe(), {}, m.env("yes"));
  ASSERT_EQ(download->wait(), 0);

  const auto asked = running.requests("/win/close");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].header(std::string(ui::CallerHeader)), "launcher");
  auto boxes = m.shownBoxes();
  ASSERT_EQ(boxes.size(), 2u) << readFile(m.log());
  EXPECT_EQ(boxes[0].kind, "--question");
  EXPECT_EQ(boxes[0].text, "TARN Launcher v1.0.0 is currently running.\n\nClose it and install v" + version +
                               " now?\n(a game playing through the tunnel will be disconnected)");
  EXPECT_EQ(boxes[1].kind, "--info");
  EXPECT_TRUE(contains(readFile(m.log()),
                       "launcher: running instance did not close (browser mode?) - manual close needed"));
  EXPECT_EQ(readFile(m.versionFile()), "1.0.0\n");
}

// --- uninstall -----------------------------------------------------------------

// Installs the way a player does, then ends the installed copy.
void install(const Machine& m) {
  auto download = m.start(tarn::build::launcherExe());
  ASSERT_EQ(download->wait(), 0);
  ASSERT_TRUE(m.installedRunning()) << readFile(m.log());
  killProcessesIn(m.installDir());
  ASSERT_TRUE(fs::exists(m.menuFile()) && fs::exists(m.entryFile()));
  ASSERT_EQ(fs::exists(m.desktopFile()), hasDesktopLookup());
}

TEST(Uninstall, RemovesShortcutsEntryAndFolderAndKeepsTheData) {
  for (bool fromInstalled : {true, false}) {
    SCOPED_TRACE(fromInstalled ? "the installed copy" : "a copy elsewhere");
    Machine m;
    ASSERT_NO_FATAL_FAILURE(install(m));
    fs::remove(m.boxes());
    const fs::path exe = fromInstalled ? m.target() : fs::path(tarn::build::launcherExe());
    Child uninstall({exe.string(), "-uninstall"}, m.env(), false);
    ASSERT_EQ(uninstall.wait(), 0);

    EXPECT_FALSE(fs::exists(m.installDir()));
    EXPECT_FALSE(fs::exists(m.menuFile()));
    EXPECT_FALSE(fs::exists(m.desktopFile()));
    EXPECT_FALSE(fs::exists(m.icon()));
    EXPECT_TRUE(fs::exists(m.log()));
    EXPECT_TRUE(contains(readFile(m.log()),
                         "launcher: uninstalled (settings/logs kept in " + m.data().string() + ")"));
    auto boxes = m.shownBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].kind, "--question");
    EXPECT_EQ(boxes[0].text, "Remove TARN Launcher from this computer?");
    EXPECT_EQ(boxes[1].kind, "--info");
    EXPECT_EQ(boxes[1].text,
              "TARN Launcher has been removed.\n\nSettings and logs were kept in " + m.data().string() + ".");
  }
}

TEST(Uninstall, WithoutThePlayersYesNothingChanges) {
  Machine m;
  ASSERT_NO_FATAL_FAILURE(install(m));
  struct Case {
    const char* name;
    EnvChanges env;
    size_t boxes;
  };
  // Without a display nobody can be asked: the question counts as No.
  const std::vector<Case> cases = {{"answered no", m.env("no"), 1}, {"no display", m.env("yes", false), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m.boxes());
    Child uninstall({m.target().string(), "-uninstall"}, c.env, false);
    ASSERT_EQ(uninstall.wait(), 0);
    EXPECT_TRUE(fs::exists(m.target()));
    EXPECT_TRUE(fs::exists(m.entryFile()));
    EXPECT_TRUE(fs::exists(m.menuFile()));
    EXPECT_EQ(fs::exists(m.desktopFile()), hasDesktopLookup());
    EXPECT_TRUE(fs::exists(m.icon()));
    EXPECT_EQ(m.shownBoxes().size(), c.boxes);
    EXPECT_FALSE(contains(readFile(m.log()), "uninstalled")) << readFile(m.log());
  }
}

}  // namespace
}  // namespace tarn::e2e
