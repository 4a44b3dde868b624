/*
 * Starts a child, reads its opening lines until one gives a port above 0, and stops the child on
 * destruction. A failed start leaves port at 0 and a reason in error.
 */
#include "client_process.h"

#include "support/child_process.h"

#include <chrono>
#include <cstdlib>

namespace tarn::bench {

using testing_support::Child;

ClientProcess::ClientProcess(const std::vector<std::string>& args) {
  Child child = testing_support::startChild(args);
  // Stored ahead of both failure paths, so the destructor still gets the child.
  pid_ = child.pid;
  if (child.out < 0) {
    error = child.error;
    return;
  }
  // Generous: the machine may be busy, and a leg takes a handshake.
  testing_support::readStartLines(child, std::chrono::seconds(20), [&](const std::string& line) {
    if (line.starts_with("port ")) port = std::atoi(line.c_str() + 5);
    return port > 0;
  });
  if (port <= 0) error = args[0] + " printed no port (its messages are on stderr)";
}

ClientProcess::~ClientProcess() { testing_support::stopChild(pid_); }

}  // namespace tarn::bench
