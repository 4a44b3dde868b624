#include "tcp_echo.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

namespace tarn::relaybench {

using namespace tarn::bench;

namespace {

// Short, so that stopping never waits long on a quiet connection.
constexpr int kPollMs = 100;

}  // namespace

TcpEcho::TcpEcho() : fd_(tcpListener()), accept_([this] { acceptLoop(); }) {}

TcpEcho::~TcpEcho() {
  stop_ = true;
  accept_.join();
  for (auto& t : conns_) t.join();
  if (fd_ >= 0) close(fd_);
}

int TcpEcho::port() const { return fd_ >= 0 ? portOf(fd_) : 0; }

void TcpEcho::acceptLoop() {
  while (!stop_ && fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, c] { serve(c); });
  }
}

void TcpEcho::serve(int fd) {
  std::vector<char> buf(64 << 10);
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      shutdown(fd, SHUT_WR);
      break;
    }
    // Nothing more is read until this chunk is written: a peer that stops
    // reading stops its own sending too, as it would through the relay.
    for (ssize_t off = 0; off < n && !stop_;) {
      pollfd q{fd, POLLOUT, 0};
      if (poll(&q, 1, kPollMs) <= 0) continue;
      ssize_t w = send(fd, buf.data() + off, size_t(n - off), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w < 0) {
        close(fd);
        return;
      }
      off += w;
    }
  }
  close(fd);
}

}  // namespace tarn::relaybench
