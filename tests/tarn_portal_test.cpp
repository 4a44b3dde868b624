/*
 * Starts portals through PortalProcess, each test with its own, and checks what they answer over
 * HTTP. The tests cover the built-in documents, documents read from files named in the options,
 * replies overridden for one path, and options that are refused. Requests go through get(), except
 * where a test expects the request itself to fail. Hit counts belong to one portal, so tests do
 * not disturb each other's.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "httpc/httpc.h"
#include "portal_process.h"

namespace tarn::portaltest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A transport failure is recorded and gives a default Response, so the caller's checks still run.
// A 404 or 503 is an ordinary result here.
httpc::Response get(const PortalProcess& p, const std::string& target) {
  auto r = httpc::get({.url = p.url(target), .timeout = 20s});
  EXPECT_TRUE(r) << r.error().text;
  return r ? *r : httpc::Response{};
}

TEST(TarnPortal, BuiltInContent) {
  PortalProcess p;
  auto status = get(p, "/launcher/status.json");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(status.body.starts_with(
      R"({"servers":[{"name":"prod1","label":"Oakhurst - Normal \u0026 Hard","up":true,)"))
      << status.body;
  EXPECT_NE(status.body.find(R"("launcher_online":)"), std::string::npos);
  EXPECT_EQ(status.body.find(R"("name":"dev")"), std::string::npos);  // public servers only

  auto links = get(p, "/launcher/links.json");
  EXPECT_EQ(links.status, 200);
  EXPECT_TRUE(links.body.starts_with(R"({"links":[{"key":"hub","label":"TARN hub",)")) << links.body;

  EXPECT_EQ(get(p, "/elsewhere").status, 404);
  EXPECT_EQ(p.hits("/launcher/status.json"), 1);
}

TEST(TarnPortal, FilesAreReadOnEveryRequest) {
  // mkdtemp writes the final name over the X's, so dir can be set only after it.
  std::string tmpl = (fs::temp_directory_path() / "tarn_portal_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl, status = dir / "s.json", links = dir / "l.json";
  PortalProcess p({"--status", status.string(), "--links=" + links.string()});

  EXPECT_EQ(get(p, "/launcher/status.json").status, 404);  // no file yet
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next request.
  std::ofstream(status) << "one";
  EXPECT_EQ(get(p, "/launcher/status.json").body, "one");
  std::ofstream(status, std::ios::trunc) << "two";
  EXPECT_EQ(get(p, "/launcher/status.json").body, "two");
  std::ofstream(links) << "[]";
  EXPECT_EQ(get(p, "/launcher/links.json").body, "[]");
  fs::remove_all(dir);
}

TEST(TarnPortal, TestRoutes) {
  PortalProcess p;
  p.set("/launcher/status.json", 503);
  auto r = get(p, "/launcher/status.json");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(get(p, "/launcher/links.json").status, 200);  // other paths untouched

  // The 2 s delay outlasts the client's 200 ms limit.
  p.set("/launcher/status.json", 0, 2s);
  auto slow = httpc::get({.url = p.url("/launcher/status.json"), .timeout = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrKind::deadline);

  p.reset();
  EXPECT_EQ(get(p, "/launcher/status.json").status, 200);
  // reset() also cleared the count: the two earlier requests are gone from it.
  EXPECT_EQ(p.hits("/launcher/status.json"), 1);

  EXPECT_EQ(get(p, "/_test/set?code=503").status, 400);  // no path
  EXPECT_EQ(get(p, "/_test/set?path=/x&code=abc").status, 400);
}

TEST(TarnPortal, BadOptionsRefused) {
  EXPECT_THROW(PortalProcess({"--bogus"}), std::runtime_error);
  EXPECT_THROW(PortalProcess({"--listen", "127.0.0.1:notaport"}), std::runtime_error);
}

}  // namespace
}  // namespace tarn::portaltest
