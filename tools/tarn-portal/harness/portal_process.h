// A tarn-portal process for tests: started with the given options, its
// address read from its "listen" line, stopped when the object goes.
//
//   tarn::portaltest::PortalProcess portal({"--status", file});
//   auto resp = httpc::get({.url = portal.url("/launcher/status.json")});
//   portal.set("/launcher/status.json", 503);     // answer 503 from now on
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::portaltest {

class PortalProcess {
 public:
  // Throws std::runtime_error when the portal does not start within 20 s.
  explicit PortalProcess(std::vector<std::string> args = {});
  ~PortalProcess();
  PortalProcess(const PortalProcess&) = delete;
  PortalProcess& operator=(const PortalProcess&) = delete;

  const std::string& hostPort() const { return hostPort_; }  // "127.0.0.1:41234"
  std::string url(std::string_view path) const { return "http://" + hostPort_ + std::string(path); }

  // The test routes; each throws std::runtime_error when the portal refuses.
  void set(std::string_view path, int code, std::chrono::milliseconds delay = {});
  void reset();
  int hits(std::string_view path);

 private:
  std::string control(const std::string& target);
  void stop();

  pid_t pid_ = -1;
  int out_ = -1;
  std::string hostPort_;
};

}  // namespace tarn::portaltest
