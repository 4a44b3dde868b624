// Sockets on 127.0.0.1 for the bench's loads and echo servers.
#pragma once
#include <netinet/in.h>

#include <chrono>
#include <cstdint>

namespace tarn::bench {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port);
// A UDP socket bound on loopback (0: any free port) with large buffers, so
// the kernel's queues do not become the figure being measured.
int udpSocket(int port = 0);
// A TCP listener on a free loopback port.
int tcpListener();
// A connected TCP socket to a loopback port; -1 when refused.
int tcpConnect(int port);
int portOf(int fd);
int64_t nowNs();

}  // namespace tarn::bench
