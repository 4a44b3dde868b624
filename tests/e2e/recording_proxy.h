// A small HTTP proxy for tests, such as a company network puts between its
// users and the internet: requests in absolute form ("GET http://host/...")
// and tunnels ("CONNECT host:port"), every request line written down. Every
// host name is taken for 127.0.0.1 (same port), so a name that resolves
// nowhere reaches the local development services through this proxy alone.
// A request for "/proxy.pac" addressed to the proxy itself gets the script
// it was given (a proxy auto-config file).
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::e2e {

class RecordingProxy {
 public:
  explicit RecordingProxy(std::string script = "");
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Each request line so far: "GET http://status.test:4000/launcher/status.json".
  std::vector<std::string> requests() const;
  // Whether a request line so far contains text.
  bool saw(const std::string& text) const;

 private:
  void accept();
  void serve(int client);
  void record(const std::string& line);

  std::string script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_;  // client and upstream sockets, shut down at the end
  std::vector<std::thread> threads_;
  std::thread acceptor_;  // last: starts once the rest exists
};

}  // namespace tarn::e2e
