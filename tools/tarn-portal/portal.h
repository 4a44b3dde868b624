// The development portal: what the launcher fetches from the community's
// portal, served on loopback for development and tests. Routes are plain
// functions from a request to a reply, listed in one table (routes.cpp).
#pragma once
#include "base/common.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace tarn::portal {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string statusFile;  // empty: built-in development content
  std::string linksFile;   // empty: built-in development content
  std::string front;         // discovery document's front, host:port; empty: no document
  std::string frontPin;      // its SPKI pin
  std::string frontPinFile;  // or the file holding it, re-read on every request
  std::string minClient;     // the document's minimum launcher version
  bool help = false;
};

struct Request {
  std::string method;  // "GET"
  std::string target;  // "/path?query"
  std::string path;    // target without the query
  std::map<std::string, std::string> query;  // first value of each name, percent-decoded
  std::string authorization;                 // the Authorization header, as sent
};

struct Reply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string location;  // sent as the Location header when set

  static Reply text(int status, std::string body);
  static Reply json(std::string body);
};

// What the test routes change: per path, an answer code that replaces the
// route's own and a delay before anything is sent, and a count of requests.
struct Override {
  int code = 0;  // 0: the route answers
  std::chrono::milliseconds delay{0};
};

struct State {
  Options opts;
  std::map<std::string, Override> overrides;  // by path
  std::map<std::string, int> hits;            // by path
};

// A file's whole content, re-read on every call; false when it cannot be read.
bool readFile(const std::string& path, std::string& out);

}  // namespace tarn::portal
