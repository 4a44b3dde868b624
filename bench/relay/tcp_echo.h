// The plain TCP echo server the relayed connections are compared with: a
// thread per connection sending every byte back, and ending its sending side
// once the peer has ended its own.
#pragma once
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::relaybench {

class TcpEcho {
 public:
  TcpEcho();
  ~TcpEcho();
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;
  // 0 when the listener could not be made.
  int port() const;

 private:
  void acceptLoop();
  void serve(int fd);
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

}  // namespace tarn::relaybench
