// The datagram table: game datagrams through the tunnel's flow 0 to the
// front's echo and back, against the same loads on a plain UDP echo.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <vector>

namespace tarn::relaybench {

struct DatagramOptions {
  int count = 5000;      // round trips per ping-pong
  double rate = 20000;   // datagrams per second of the paced load
  int seconds = 2;       // length of each stream
  bool verbose = false;  // per-port drop counts after the paced load
  std::vector<size_t> sizes = {100, 996, 1000};
  bool flood = true;  // also an unpaced load
};

// tunnelPort is flow 0's local port; loop is the thread running the
// tunnel, whose CPU time is charged to the relayed datagrams.
void datagramFigures(const DatagramOptions& o, int tunnelPort, pthread_t loop);

}  // namespace tarn::relaybench
