// Runs the development front (tarn-front) as a child process on loopback for
// end-to-end tests and benchmarks: reads its start lines (pin, QUIC address,
// knock address), reads back the events it records, and stops it when done.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::testing_support {

class FrontProcess {
 public:
  // Starts exe with args and "--record" to a file of its own.
  FrontProcess(const std::string& exe, const std::vector<std::string>& args);
  ~FrontProcess();
  FrontProcess(const FrontProcess&) = delete;
  FrontProcess& operator=(const FrontProcess&) = delete;

  bool ok() const { return !listen.empty() && !pin.empty(); }
  std::string pin;
  std::string listen;  // host:port of its QUIC endpoint
  std::string knock;   // host:port of its knock listener; empty without one
  std::string error;   // why it did not start

  int listenPort() const;
  int knockPort() const;

  // The recorded events of one kind (all with an empty kind), in order.
  std::vector<nlohmann::json> events(const std::string& kind = "") const;

  // Ends the process at once, as a crash would: no close reaches anyone.
  void kill();

 private:
  std::string record_;
  pid_t pid_ = -1;
};

}  // namespace tarn::testing_support
