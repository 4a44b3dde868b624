// The plain UDP echo server the tunnel's datagrams are compared with: one
// thread sending every datagram back to where it came from.
#pragma once
#include <atomic>
#include <thread>

namespace tarn::bench {

class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  int port() const;

 private:
  void loop();
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarn::bench
