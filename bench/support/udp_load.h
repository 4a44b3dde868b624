// Datagram loads against an echo on a loopback port: sequential round trips
// for latency, and a paced or unpaced stream for throughput and loss.
#pragma once
#include <chrono>
#include <cstddef>

namespace tarn::bench {

struct Load {
  double sentPerSec = 0;
  double recvPerSec = 0;
  double loss = 0;  // fraction
};

struct Latency {
  double p50us = 0;
  double p99us = 0;
};

// One datagram out, wait for its echo, count times; the first 200 warm up
// and are not counted.
Latency pingPong(int target, size_t size, int count);

// Datagrams at rate per second (0: as fast as possible) for the given time,
// with a receiver counting the echoes.
Load stream(int target, size_t size, double rate, std::chrono::milliseconds length);

// Saturation as a game with a fixed window sees it: outstanding datagrams in
// flight at all times, a new one sent for each echo; when nothing comes
// back for 100 ms the missing ones count as lost and the window is filled
// again. recvPerSec is the figure.
Load window(int target, size_t size, int outstanding, std::chrono::milliseconds length);

}  // namespace tarn::bench
