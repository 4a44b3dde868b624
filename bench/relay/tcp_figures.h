// The TCP figures: bulk bytes through one relayed connection (game to the
// tunnel, over its QUIC stream to the front's echo and back) against the
// same load on a plain TCP echo, then many connections streaming at once,
// with the process's resident memory before, during and after them.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <vector>

namespace tarn::relaybench {

struct TcpOptions {
  uint64_t mib = 256;       // through the one connection
  int streams = 10;         // connections at once
  uint64_t streamMib = 64;  // through each of them
};

// tunnelPorts: the local ports of the tunnel's TCP flows; the connections
// at once take them in turn. loop is the thread running the tunnel, whose
// CPU time shows whether the relay is bound by it.
void tcpFigures(const TcpOptions& o, const std::vector<int>& tunnelPorts, pthread_t loop);

}  // namespace tarn::relaybench
