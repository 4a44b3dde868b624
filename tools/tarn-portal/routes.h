// The route table: each route lives in a file of its own (route_*.cpp) and is
// listed once in routes.cpp. Paths match exactly.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "portal.h"

namespace tarn::portal {

using Handler = std::function<Reply(const Request&, State&)>;

struct Route {
  std::string path;
  Handler handler;
};

const std::vector<Route>& routeTable();

// The routes, one per file.
Reply statusDocument(const Request& req, State& st);     // route_status.cpp
Reply linksDocument(const Request& req, State& st);      // route_links.cpp
Reply testSet(const Request& req, State& st);            // route_test.cpp
Reply testReset(const Request& req, State& st);          // route_test.cpp
Reply testHits(const Request& req, State& st);           // route_test.cpp
Reply launcherLogin(const Request& req, State& st);      // route_login.cpp
Reply discoveryDocument(const Request& req, State& st);  // route_discovery.cpp
Reply accessDocument(const Request& req, State& st);     // route_access.cpp
Reply releaseDocument(const Request& req, State& st);    // route_release.cpp
Reply releaseArtifact(const Request& req, State& st);    // route_release.cpp
Reply testRelease(const Request& req, State& st);        // route_release.cpp

// The development player that "/launcher/login" signs in unless told otherwise.
inline constexpr std::string_view devPlayerSid = "76561190000000001";

// Built-in development content (devcontent.cpp).
std::string devStatusDocument(std::chrono::system_clock::time_point now);
std::string devLinksDocument();

}  // namespace tarn::portal
