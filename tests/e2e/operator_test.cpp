// A community's own keys in a launcher: a key made by tarn-doc keygen is
// the launcher's -discovery-pub, and the discovery document and release
// manifest it takes are signed by tarn-doc sign and served as they are by
// the development portal. The relay token is minted by tarn-doc mint with
// the development token key, which the development front and portal trust.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "e2e/dev_services.h"
#include "e2e/support.h"
#include "support/build_paths.h"

namespace tarn::e2e {
namespace {

constexpr int flows = 42;  // local ports a launcher binds with -localbase

// tarn-doc's standard output; empty when it fails.
std::string tarnDoc(const std::string& args) {
  FILE* p = popen(("'" + std::string(tarn::build::docExe()) + "' " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return pclose(p) == 0 ? out : "";
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(Operator, LauncherTakesDocumentsSignedWithItsOwnKey) {
  DevServices services;
  TempDir dir;
  const std::string pub = firstLine(tarnDoc("keygen '" + (dir.path / "keys").string() + "' community"));
  ASSERT_EQ(pub.size(), 44u);
  const std::string seed = (dir.path / "keys" / "community.seed").string();

  const auto colon = services.frontAddr.rfind(':');
  nlohmann::json discovery = {{"fronts",
                               {{{"host", services.frontAddr.substr(0, colon)},
                                 {"port", std::stoi(services.frontAddr.substr(colon + 1))},
                                 {"spki_pin", services.frontPin},
                                 {"weight", 1}}}},
                              {"min_client", ""}};
  nlohmann::json release = {{"version", "99.1"},
                            {"urls", {{"linux/amd64", "https://releases.example/tarn-launcher"}}},
                            {"sha256", {{"linux/amd64", std::string(64, 'a')}}},
                            {"notes", "Signed offline"}};
  writeFile(dir.path / "discovery.in", discovery.dump());
  writeFile(dir.path / "release.in", release.dump());
  for (const char* kind : {"discovery", "release"}) {
    const std::string out = tarnDoc("sign -kind " + std::string(kind) + " -key '" + seed + "' '" +
                                    (dir.path / (std::string(kind) + ".in")).string() + "'");
    ASSERT_FALSE(out.empty()) << kind;
    writeFile(dir.path / (std::string(kind) + ".json"), out);
  }
  const std::string token = firstLine(tarnDoc("mint -key '" + std::string(tarn::build::sourceDir()) +
                                              "/tools/dev-keys/token.seed' -sid "
                                              "76561190000000042 -ttl 3600"));
  ASSERT_FALSE(token.empty());

  Child portal({tarn::build::portalExe(), "--discovery-doc", (dir.path / "discovery.json").string(),
                "--release-doc", (dir.path / "release.json").string()},
               EnvChanges{}, true);
  auto portalAddr = portal.line("listen ");
  ASSERT_TRUE(portalAddr);
  auto url = [&](const std::string& path) { return "http://" + *portalAddr + path; };

  // No -front: the only way to the front is the signed discovery document.
  const int base = freeBase(flows);
  const fs::path log = dir.path / "cfg" / "tarn-launcher" / "launcher.log";
  Child launcher({tarn::build::launcherExe(), "-portable", "-no-browser", "-ui", "127.0.0.1:0", "-localbase",
                  std::to_string(base), "-discovery-pub", pub, "-token", token},
                 EnvChanges{{"HOME", (dir.path / "home").string()},
                            {"XDG_CONFIG_HOME", (dir.path / "cfg").string()},
                            {"TARN_DISCOVERY_AUTH", url("/launcher/discovery.json")},
                            {"TARN_RELEASE_URL", url("/launcher/release.json")},
                            {"TARN_STATUS_URL", url("/launcher/status.json")},
                            {"TARN_LINKS_URL", url("/launcher/links.json")},
                            {"TARN_KNOCK_PORT", services.knockPort}},
                 false);
  const std::string panel = panelAddress(log);
  ASSERT_FALSE(panel.empty()) << readFile(log);

  // A game's first datagram asks for a leg and may go before the leg is
  // up; once it is, datagrams go through the front.
  (void)udpExchange(base, "first", 100ms);
  EXPECT_TRUE(waitFor([&] {
    auto status = nlohmann::json::parse(http("GET", panel, "/status").body, nullptr, false);
    return status.is_object() && status["connected"] == true;
  })) << readFile(log);
  EXPECT_EQ(udpExchange(base, "through the community's front"), "through the community's front")
      << readFile(log);
  nlohmann::json meta;
  EXPECT_TRUE(waitFor([&] {
    meta = nlohmann::json::parse(http("GET", panel, "/meta").body, nullptr, false);
    return meta.is_object() && meta["update_version"] == "99.1";
  })) << meta.dump();
  EXPECT_EQ(meta["update_notes"], "Signed offline");
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait(), 0);
}

}  // namespace
}  // namespace tarn::e2e
