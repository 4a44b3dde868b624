// Runs the development front (tarn-front) as a child process on loopback for
// end-to-end tests and benchmarks: reads its "pin" and "listen" lines, and
// stops it with SIGTERM when done.
#pragma once
#include <string>
#include <vector>

namespace tarn::quic::testing {

class FrontProcess {
 public:
  FrontProcess(const std::string& exe, const std::vector<std::string>& args);
  ~FrontProcess();
  FrontProcess(const FrontProcess&) = delete;
  FrontProcess& operator=(const FrontProcess&) = delete;

  bool ok() const { return !listen.empty() && !pin.empty(); }
  std::string pin;
  std::string listen;  // host:port of its QUIC endpoint
  std::string error;   // why it did not start

 private:
  int pid_ = -1;
  int out_ = -1;
};

}  // namespace tarn::quic::testing
