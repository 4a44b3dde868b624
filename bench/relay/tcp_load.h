// Bulk bytes through a TCP echo on a loopback port: a writer thread sends a
// known pattern and ends its side, the caller's thread reads the echo back,
// checks every byte and times the run up to the last echoed byte.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::relaybench {

struct TcpRun {
  uint64_t sent = 0;      // bytes written
  uint64_t echoed = 0;    // bytes read back, every one as sent
  uint64_t reads = 0;     // reads that returned bytes: the echo's chunking
  double firstEcho = 0;   // from the first write to the first echoed byte
  double halfEchoed = 0;  // from the first write to half the bytes echoed
  double seconds = 0;     // from the first write to the last echoed byte
  bool closed = false;    // the far side ended the connection after the last byte
  std::string error;      // why the run fell short; empty when it did not
  double mibPerSec() const;
};

TcpRun echoRun(int port, uint64_t bytes);
// One run per entry of ports, all at once, each on its own connection.
std::vector<TcpRun> echoRuns(const std::vector<int>& ports, uint64_t bytesEach);

}  // namespace tarn::relaybench
