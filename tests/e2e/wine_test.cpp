// The Windows program as a Windows player runs it, here under Wine: the
// cross-built tarn-launcher.exe against the Linux development front and
// portal on loopback. It runs in a Wine prefix of its own, so its data
// folder is the Windows one (%AppData%\tarn-launcher) inside that prefix.
//
// The exe comes from the windows build: TARN_WINDOWS_EXE names it (the
// "windows-exe" test preset sets it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "e2e/dev_services.h"
#include "e2e/recording_proxy.h"
#include "e2e/support.h"
#include "proto/table.h"
#include "support/build_paths.h"

namespace tarn::e2e {
namespace {

// Wine starts slowly the first time in a fresh prefix.
constexpr std::chrono::seconds winePatience{180};
constexpr int flows = 42;

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::string wineRun() { return std::string(tarn::build::sourceDir()) + "/cmake/wine-run"; }

// A player's Windows machine: a Wine prefix of its own beside the
// development front and portal, and the environment that reaches both.
class WineMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("TARN_WINDOWS_EXE");
    ASSERT_TRUE(p && fs::exists(p)) << "TARN_WINDOWS_EXE must name the cross-built tarn-launcher.exe";
    exe = p;
    env = services.env();
    env["WINEPREFIX"] = prefix.string();
  }

  // The Windows user's folder that holds rel, for whichever user Wine made;
  // empty while none does.
  fs::path userWith(const fs::path& rel) const {
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(prefix / "drive_c" / "users", ec))
      if (fs::exists(user.path() / rel)) return user.path();
    return {};
  }

  // "taskkill" without /F asks every running launcher to close, as Windows
  // does at log-off.
  void askLaunchersToClose() const {
    Child kill({wineRun(), "taskkill", "/im", "tarn-launcher.exe"}, env, false);
    EXPECT_EQ(kill.wait(winePatience), 0);
  }

  std::string exe;
  DevServices services;
  TempDir machine;
  const fs::path prefix = machine.path / "wine";
  EnvChanges env;
};

const fs::path logInUser = fs::path("AppData") / "Roaming" / "tarn-launcher" / "launcher.log";

TEST_F(WineMachine, RelaysEndsOnACloseRequestAndFallsBackToTheBrowser) {
  // A stand-in for the desktop's "open" program: Wine hands it the
  // addresses Windows programs open (the game's steam:// address here).
  writeFile(machine.path / "bin" / "xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (machine.path / "opened.txt").string() + "'\n", true);
  // The development player's relay token, as a signed-in player has one.
  Reply login =
      http("GET", services.portalAddr, "/launcher/login?cb=http%3A%2F%2F127.0.0.1%3A9%2Fauth%2Ftoken");
  env["TARN_TOKEN"] = queryValue(login.headers["location"], "t");
  ASSERT_FALSE(env["TARN_TOKEN"]->empty()) << login.body;
  env["PATH"] = (machine.path / "bin").string() + ":" + std::getenv("PATH");

  const int base = freeBase(flows);
  Child launcher(
      {wineRun(), exe, "-portable", "-no-browser", "-localbase", std::to_string(base), "-ui", "127.0.0.1:0"},
      env, false);

  // The log lands in the Windows data folder and names the panel.
  fs::path log;
  std::string panel;
  ASSERT_TRUE(waitFor(
      [&] {
        if (log.empty() && !userWith(logInUser).empty()) log = userWith(logInUser) / logInUser;
        panel = log.empty() ? "" : panelIn(readFile(log));
        return !panel.empty();
      },
      winePatience))
      << "no running line; log: " << (log.empty() ? "(none)" : readFile(log));
  EXPECT_TRUE(contains(readFile(log), "TARN Launcher: using signed discovery for front selection"));

  // The status feed's live rows reach the panel.
  ASSERT_TRUE(waitFor([&] { return contains(http("GET", panel, "/status").body, R"("up":true)"); }))
      << http("GET", panel, "/status").body;

  // Play brings the leg up; a game datagram and a TCP flow go through the
  // front (which echoes both) and come back.
  Reply play = http("POST", panel, "/play?server=prod1");
  EXPECT_EQ(play.status, 200) << play.body;
  EXPECT_TRUE(waitFor([&] { return contains(readFile(log), "tunnel: connected\n"); })) << readFile(log);
  EXPECT_EQ(udpExchange(base, "wine game datagram"), "wine game datagram");
  int tcpFlow = -1;
  for (int f = 0; f < proto::NumFlows() && tcpFlow < 0; ++f)
    if (proto::TCPFlow(static_cast<uint8_t>(f))) tcpFlow = f;
  ASSERT_GE(tcpFlow, 0);
  const std::string bulk(100000, 'w');
  EXPECT_EQ(tcpExchange(base + tcpFlow, bulk), bulk);

  // Asked to close, it shuts down and ends with status 0.
  askLaunchersToClose();
  EXPECT_EQ(launcher.wait(winePatience), 0) << readFile(log);
  EXPECT_FALSE(contains(readFile(log), "receive buffer")) << readFile(log);

  // Without -no-browser: Wine has no WebView2 runtime, so the launcher
  // quietly takes browser mode and opens the panel through rundll32, which
  // Wine hands to the desktop's "open" program.
  const fs::path opened = machine.path / "opened.txt";
  Child browser({wineRun(), exe, "-portable", "-localbase", std::to_string(base), "-ui", "127.0.0.1:0"}, env,
                false);
  ASSERT_TRUE(waitFor([&] { return contains(readFile(opened), "http://127.0.0.1:"); }, winePatience))
      << readFile(log);
  EXPECT_FALSE(contains(readFile(log), "native window unavailable")) << readFile(log);
  EXPECT_FALSE(contains(readFile(log), "auto-open failed")) << readFile(log);
  askLaunchersToClose();
  EXPECT_EQ(browser.wait(winePatience), 0) << readFile(log);
}

// The proxy settings a Windows user makes in Settings > Network > Proxy, as
// Windows keeps them and WinHTTP reads them: the binary value
// "DefaultConnectionSettings" (version 0x46, a change counter, flags, then
// the proxy, its bypass list and the setup script's address, each a
// 32-bit length and its characters).
struct ProxyOptions {
  std::string proxy, bypass, script;
};
std::string connectionSettingsHex(const ProxyOptions& o) {
  constexpr uint32_t direct = 1, useProxy = 2, useScript = 4;
  std::string bytes;
  auto dword = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto text = [&](const std::string& s) {
    dword(static_cast<uint32_t>(s.size()));
    bytes += s;
  };
  dword(0x46);
  dword(1);
  dword(direct | (o.proxy.empty() ? 0 : useProxy) | (o.script.empty() ? 0 : useScript));
  text(o.proxy);
  text(o.bypass);
  text(o.script);
  bytes.append(32, '\0');
  std::string hex;
  for (unsigned char c : bytes) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

class WineBehindAProxy : public WineMachine {
 protected:
  void setProxy(const ProxyOptions& o) {
    Child reg({wineRun(), "reg", "add",
               "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", "/v",
               "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", connectionSettingsHex(o), "/f"},
              env, false);
    ASSERT_EQ(reg.wait(winePatience), 0);
  }

  // The portal under names that resolve nowhere: reachable through a test
  // proxy alone, which takes every name for 127.0.0.1.
  std::string viaName(const std::string& host, const std::string& path) const {
    return "http://" + host + services.portalAddr.substr(services.portalAddr.rfind(':')) + path;
  }

  // Starts the launcher with a signed-in player's token and waits for its
  // panel; the log's path is left in log.
  std::unique_ptr<Child> start() {
    Reply login =
        http("GET", services.portalAddr, "/launcher/login?cb=http%3A%2F%2F127.0.0.1%3A9%2Fauth%2Ftoken");
    env["TARN_TOKEN"] = queryValue(login.headers["location"], "t");
    auto launcher = std::make_unique<Child>(
        std::vector<std::string>{wineRun(), exe, "-portable", "-no-browser", "-localbase",
                                 std::to_string(freeBase(flows)), "-ui", "127.0.0.1:0"},
        env, false);
    EXPECT_TRUE(waitFor(
        [&] {
          if (log.empty() && !userWith(logInUser).empty()) log = userWith(logInUser) / logInUser;
          panel = log.empty() ? "" : panelIn(readFile(log));
          return !panel.empty();
        },
        winePatience))
        << (log.empty() ? "(no log)" : readFile(log));
    return launcher;
  }

  // Discovery is fetched when a Join needs a front: Play until the proxy
  // has seen its request.
  bool discoveryFetchedVia(const RecordingProxy& proxy) {
    return waitFor(
        [&] {
          http("POST", panel, "/play?server=prod1");
          return proxy.saw("GET http://discovery.test:");
        },
        winePatience);
  }

  fs::path log;
  std::string panel;
};

// A proxy set in the Windows settings: the status feed, the links feed and
// discovery reach the portal through it (their host names resolve nowhere
// else), while loopback addresses stay direct.
TEST_F(WineBehindAProxy, FetchesGoThroughTheProxyOfTheWindowsSettings) {
  RecordingProxy proxy;
  setProxy({.proxy = proxy.addr(), .bypass = "*.intranet.example;<local>"});
  env["TARN_STATUS_URL"] = viaName("status.test", "/launcher/status.json");
  env["TARN_LINKS_URL"] = viaName("links.test", "/launcher/links.json");
  env["TARN_DISCOVERY_AUTH"] = viaName("discovery.test", "/launcher/discovery.json");

  auto launcher = start();
  ASSERT_FALSE(panel.empty());
  EXPECT_TRUE(
      waitFor([&] { return contains(http("GET", panel, "/status").body, R"("up":true)"); }, winePatience))
      << http("GET", panel, "/status").body << "\n"
      << readFile(log);
  for (const char* seen : {"GET http://status.test:", "GET http://links.test:"})
    EXPECT_TRUE(waitFor([&] { return proxy.saw(seen); }, winePatience)) << seen;
  EXPECT_TRUE(discoveryFetchedVia(proxy));
  // The access document stays on 127.0.0.1: never through the proxy.
  EXPECT_FALSE(proxy.saw("127.0.0.1"));
  EXPECT_TRUE(contains(readFile(log), "launcher: fetches go through the proxy " + proxy.addr() +
                                          "; the relay connects to its fronts directly\n"))
      << readFile(log);

  askLaunchersToClose();
  EXPECT_EQ(launcher->wait(winePatience), 0) << readFile(log);
}

// A setup script (PAC) in the Windows settings instead: WinHTTP runs it for
// each address, and each fetch goes where the script sends its host.
TEST_F(WineBehindAProxy, FollowsTheSetupScriptPerHost) {
  RecordingProxy first, second;
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"status.test\") return \"PROXY " +
      first.addr() +
      "\";\n"
      "  if (host == \"discovery.test\") return \"PROXY " +
      second.addr() +
      "\";\n"
      "  return \"DIRECT\";\n"
      "}\n";
  RecordingProxy scriptHost(script);
  setProxy({.script = "http://" + scriptHost.addr() + "/proxy.pac"});
  env["TARN_STATUS_URL"] = viaName("status.test", "/launcher/status.json");
  env["TARN_DISCOVERY_AUTH"] = viaName("discovery.test", "/launcher/discovery.json");

  auto launcher = start();
  ASSERT_FALSE(panel.empty());
  EXPECT_TRUE(
      waitFor([&] { return contains(http("GET", panel, "/status").body, R"("up":true)"); }, winePatience))
      << http("GET", panel, "/status").body << "\n"
      << readFile(log);
  EXPECT_TRUE(discoveryFetchedVia(second));
  EXPECT_TRUE(first.saw("GET http://status.test:"));
  EXPECT_FALSE(first.saw("discovery.test"));
  EXPECT_FALSE(second.saw("status.test"));
  EXPECT_TRUE(scriptHost.saw("GET /proxy.pac"));
  EXPECT_TRUE(contains(readFile(log), "launcher: fetches go through the proxy script http://" +
                                          scriptHost.addr() + "/proxy.pac;"))
      << readFile(log);

  askLaunchersToClose();
  EXPECT_EQ(launcher->wait(winePatience), 0) << readFile(log);
}

// A WebView2 runtime that the registry or the environment names but that
// cannot serve (too old, its entry point not loadable, its folder empty)
// leaves the player in the browser with one line that says why, never a
// crash. Wine has no runtime, so each is made up in the prefix: the
// updater's ClientState entry of a channel and a folder of that version.
TEST_F(WineMachine, AnUnusableWebViewRuntimeLeavesTheBrowser) {
  writeFile(machine.path / "bin" / "xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (machine.path / "opened.txt").string() + "'\n", true);
  env["PATH"] = (machine.path / "bin").string() + ":" + std::getenv("PATH");
  const std::string clientState = "HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\";
  const std::string stable = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                    beta = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
  struct Case {
    std::string name;
    std::string channel;      // the ClientState entry made, if any
    std::string version;      // its folder C:\wv2\<version>, with a file that is no DLL as its entry point
    std::string fixedFolder;  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, if any
    std::string logged;
  } cases[] = {
      {"too old", stable, "80.0.361.48", "",
       "window: WebView2 runtime unusable (version 80.0.361.48 in C:\\wv2\\80.0.361.48 is older than "
       "86.0.616.0) - using the browser\n"},
      // No stable runtime: the Beta channel's is taken, and its entry point
      // does not load.
      {"entry point", beta, "120.0.2210.91", "",
       "launcher: native window unavailable (webview2: window creation failed: cannot load "
       "C:\\wv2\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll (HRESULT 0x"},
      {"fixed folder", stable, "120.0.2210.91", "C:\\fixed",
       "window: WebView2 runtime unusable (no EmbeddedBrowserWebView.dll in C:\\fixed) - using the "
       "browser\n"},
  };
  const fs::path opened = machine.path / "opened.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child clear({wineRun(), "reg", "delete", "HKCU\\Software\\Microsoft\\EdgeUpdate", "/f"}, env, false);
    clear.wait(winePatience);
    Child reg({wineRun(), "reg", "add", clientState + c.channel, "/v", "EBWebView", "/d",
               "C:\\wv2\\" + c.version, "/f"},
              env, false);
    ASSERT_EQ(reg.wait(winePatience), 0);
    writeFile(prefix / "drive_c" / "wv2" / c.version / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
              "not a library");
    fs::create_directories(prefix / "drive_c" / "fixed");
    if (c.fixedFolder.empty())
      env["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = std::nullopt;
    else
      env["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = c.fixedFolder;
    fs::remove(opened);

    Child launcher(
        {wineRun(), exe, "-portable", "-localbase", std::to_string(freeBase(flows)), "-ui", "127.0.0.1:0"},
        env, false);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(opened), "http://127.0.0.1:"); }, winePatience));
    const fs::path log = userWith(logInUser) / logInUser;
    EXPECT_TRUE(contains(readFile(log), c.logged)) << readFile(log);
    askLaunchersToClose();
    EXPECT_EQ(launcher.wait(winePatience), 0) << readFile(log);
  }
}

// One value of the uninstall entry as "reg query" prints it inside the
// prefix; nothing when it is not there.
std::optional<std::string> entryValue(const EnvChanges& env, const std::string& name,
                                      const std::string& type) {
  Child reg({wineRun(), "reg", "query",
             "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TARNLauncher", "/v", name},
            env, true);
  auto v = reg.line("    " + name + "    " + type + "    ", winePatience);
  reg.wait(winePatience);
  if (v && !v->empty() && v->back() == '\r') v->pop_back();
  return v;
}

// A downloaded copy started from anywhere installs itself for the user:
// the program and its version under %LOCALAPPDATA%\Programs\TARN Launcher,
// the Start-menu and desktop shortcuts, the uninstall entry, and then the
// installed copy runs with the same options. (Nothing answers on
// 127.0.0.1:7779, so no question is asked.)
TEST_F(WineMachine, InstallsItselfAndStartsTheInstalledCopy) {
  env["HOME"] = (machine.path / "home").string();  // Wine links the desktop into it
  fs::create_directories(machine.path / "home");
  const fs::path download = machine.path / "Downloads" / "tarn-launcher.exe";
  fs::create_directories(download.parent_path());
  fs::copy_file(exe, download);
  // Whatever else lies in the download folder is never loaded: not even
  // files named like the system DLLs it uses (Wine, like Windows, would
  // take these for a program that imported them directly, and fail).
  // (Not version.dll: Wine's own user32 imports it and looks for it beside
  // the program too, where Windows takes a KnownDLL's imports from the
  // system alone.)
  for (const char* planted : {"CRYPT32.dll", "MSWSOCK.dll", "ncrypt.dll", "winhttp.dll"})
    writeFile(download.parent_path() / planted, "not a library");

  const int base = freeBase(flows);
  Child first(
      {wineRun(), download.string(), "-no-browser", "-localbase", std::to_string(base), "-ui", "127.0.0.1:0"},
      env, false);
  // The downloaded copy ends once the installed one has started.
  EXPECT_EQ(first.wait(winePatience), 0);

  const fs::path installed = fs::path("AppData") / "Local" / "Programs" / "TARN Launcher";
  const fs::path user = userWith(installed);
  ASSERT_FALSE(user.empty());
  const fs::path dir = user / installed;
  EXPECT_TRUE(fs::exists(dir / "tarn-launcher.exe"));
  EXPECT_EQ(readFile(dir / "version.txt").substr(0, 6), "1.2.17");
  EXPECT_TRUE(fs::exists(user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
                         "TARN Launcher.lnk"));
  bool onDesktop = fs::exists(user / "Desktop" / "TARN Launcher.lnk") ||
                   fs::exists(machine.path / "home" / "Desktop" / "TARN Launcher.lnk");
  EXPECT_TRUE(onDesktop);

  // The installed copy runs, with the options the download was given.
  const fs::path log = user / logInUser;
  std::string panel;
  EXPECT_TRUE(waitFor([&] { return !(panel = panelIn(readFile(log))).empty(); }, winePatience))
      << readFile(log);
  EXPECT_TRUE(contains(readFile(log.string() + ".old"), "launcher: installed v1.2.17 to "))
      << readFile(log.string() + ".old");
  EXPECT_EQ(http("GET", panel, "/status").status, 200);

  EXPECT_EQ(entryValue(env, "DisplayName", "REG_SZ"), "TARN Launcher");
  EXPECT_EQ(entryValue(env, "DisplayVersion", "REG_SZ"), "1.2.17");
  EXPECT_EQ(entryValue(env, "Publisher", "REG_SZ"), "TARN");
  auto uninstall = entryValue(env, "UninstallString", "REG_SZ");
  EXPECT_TRUE(uninstall && uninstall->ends_with("\\TARN Launcher\\tarn-launcher.exe\" -uninstall"))
      << uninstall.value_or("");
  EXPECT_TRUE(entryValue(env, "EstimatedSize", "REG_DWORD"));

  askLaunchersToClose();
  EXPECT_TRUE(waitFor([&] { return http("GET", panel, "/status").status == 0; }, winePatience));
}

}  // namespace
}  // namespace tarn::e2e
