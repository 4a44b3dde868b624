// relay_bench's command line.
#pragma once
#include "base/common.h"

#include <string>

#include "base/error.h"
#include "datagram_figures.h"
#include "tcp_figures.h"

namespace tarn::relaybench {

struct Options {
  std::string front;   // the tarn-front executable
  std::string record;  // where to leave the front's event record; empty: nowhere
  bool datagrams = true;
  bool tcp = true;
  DatagramOptions udp;
  TcpOptions tcpLoad;
};

// frontExe is the default for --front.
Result<Options> parseOptions(int argc, char** argv, std::string frontExe);

}  // namespace tarn::relaybench
