// The test HTTP server behind TLS: a fresh self-signed certificate for
// 127.0.0.1 and localhost, and a relay that takes each TLS connection and
// passes its plain bytes to an HttpServer and back. Requests and handlers
// are those of http().
//
//   tarn::testsupport::HttpsServer srv;
//   srv.http().handle("/doc.json", Reply::json("{}"));
//   auto resp = httpc::get({.url = srv.url("/doc.json"), .caFile = srv.caFile()});
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/http_server.h"

namespace tarn::testsupport {

class HttpsServer {
 public:
  HttpsServer();  // listening when constructed; throws std::runtime_error if it cannot
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  HttpServer& http();
  uint16_t port() const;
  std::string base() const;                      // "https://localhost:<port>"
  std::string url(std::string_view path) const;  // base() + path
  // A PEM file holding the server's certificate, to be trusted by clients.
  const std::string& caFile() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::testsupport
