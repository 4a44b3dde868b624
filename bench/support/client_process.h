// A relay client run as a child process (the launcher's, see
// launcher_client.h, or the quic-go peer client): started with its
// arguments, it prints "port N" once its leg is up and its local flow socket
// takes game datagrams; the bench then drives that port and reads the
// child's CPU time and memory from /proc.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn::bench {

class ClientProcess {
 public:
  ClientProcess(const std::vector<std::string>& argv);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool ok() const { return port > 0; }
  int port = 0;       // its local flow socket
  std::string error;  // why it did not come up
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tarn::bench
