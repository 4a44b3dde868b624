/*
 * Returns each datagram to its sender from one thread that runs from construction to destruction.
 * The destructor sets stop_, joins the thread and only then closes the socket.
 */
#include "udp_echo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "loopback.h"

namespace tarn::bench {

UdpEcho::UdpEcho() : fd_(udpSocket()), thread_([this] { loop(); }) {}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

int UdpEcho::port() const { return portOf(fd_); }

void UdpEcho::loop() {
  std::vector<char> b(65536);
  while (!stop_) {
    // Wakes at least every 50 ms to look at stop_.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t l = sizeof from;
    ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
    if (n >= 0) sendto(fd_, b.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), l);
  }
}

}  // namespace tarn::bench
