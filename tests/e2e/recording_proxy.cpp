#include "e2e/recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace tarn::e2e {
namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies both ways until either side is done.
void pump(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    // A minute without traffic in either direction also ends the exchange.
    if (::poll(fds, 2, 60000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read too, so that recv reports the end and the loop stops.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// The port of "host:port" (or of "[v6]:port"); fallback without one.
int portOf(const std::string& hostPort, int fallback) {
  size_t colon = hostPort.rfind(':');
  // A ']' after the last colon means the colon belongs to the address: "[::1]" gives the fallback,
  // "[::1]:8080" gives 8080.
  if (colon == std::string::npos || hostPort.find(']', colon) != std::string::npos) return fallback;
  return std::atoi(hostPort.c_str() + colon + 1);
}

}  // namespace

RecordingProxy::RecordingProxy(std::string script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::runtime_error("recording proxy: cannot listen");
  // Binding with port zero lets the system choose a free one, which getsockname has just filled
  // in.
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { accept(); });
}

RecordingProxy::~RecordingProxy() {
  // Set before the shutdown, so that the acceptor, woken by a failing accept, returns instead of
  // trying again.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Only the acceptor adds threads, so after this join threads_ no longer changes and can be
  // walked without the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined with the lock released, since each serving thread needs it to close its sockets.
  for (auto& t : threads_) t.join();
  ::close(listener_);
}

std::vector<std::string> RecordingProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool RecordingProxy::saw(const std::string& text) const {
  std::lock_guard lock(mu_);
  return std::any_of(requests_.begin(), requests_.end(),
                     [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

void RecordingProxy::record(const std::string& line) {
  std::lock_guard lock(mu_);
  requests_.push_back(line);
}

void RecordingProxy::accept() {
  for (;;) {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    // Held until the thread is stored, so the socket is listed in open_ before serve can remove
    // it.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(client);
      return;
    }
    open_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void RecordingProxy::serve(int client) {
  // Both sockets end with the exchange, which tells the client it is over.
  int upstream = -1;
  // Runs on every return from serve. It holds references because upstream is still -1 here and may
  // be set later. Removing and closing under one lock keeps the destructor from shutting down a
  // descriptor number that has been closed and reused.
  struct Finish {
    RecordingProxy* self;
    const int& client;
    const int& upstream;
    ~Finish() {
      std::lock_guard lock(self->mu_);
      for (int fd : {client, upstream}) {
        if (fd < 0) continue;
        std::erase(self->open_, fd);
        ::close(fd);
      }
    }
  } finish{this, client, upstream};

  std::string head;
  char buf[4096];
  // A head that reaches 64 KiB without its blank line is dropped unanswered and unrecorded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // Bytes read past the blank line are already body or tunnel data and must be passed on before
  // pump starts. The head keeps the line break of its last header.
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);

  std::istringstream lines(head);
  std::string requestLine;
  std::getline(lines, requestLine);
  if (!requestLine.empty() && requestLine.back() == '\r') requestLine.pop_back();
  std::istringstream words(requestLine);
  std::string method, target, version;
  words >> method >> target >> version;
  // Recorded before connecting, so requests that end in a 502 or 400 are listed too, as in
  // "CONNECT a.test:443".
  record(method + " " + target);

  if (method == "CONNECT") {
    upstream = connectLoopback(portOf(target, 443));
    if (upstream < 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    {
      std::lock_guard lock(mu_);
      open_.push_back(upstream);
    }
    sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (sendAll(upstream, rest)) pump(client, upstream);
    return;
  }
  if (target.rfind("http://", 0) == 0) {
    const size_t slash = target.find('/', 7);
    const std::string hostPort = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    upstream = connectLoopback(portOf(hostPort, 80));
    if (upstream < 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    {
      std::lock_guard lock(mu_);
      open_.push_back(upstream);
    }
    // Origin form upstream, one request per connection.
    std::string out = method + " " + path + " " + version + "\r\n";
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "connection" || name == "proxy-connection" || name == "keep-alive") continue;
      out += line + "\r\n";
    }
    // Replaces the connection headers dropped above. An upstream that closes after its response
    // makes pump return.
    out += "Connection: close\r\n\r\n";
    if (sendAll(upstream, out) && sendAll(upstream, rest)) pump(client, upstream);
    return;
  }
  if (target == "/proxy.pac" && !script_.empty()) {
    sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                        std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_);
    return;
  }
  sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace tarn::e2e
