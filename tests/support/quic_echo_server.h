// A small QUIC server for the transport's tests: ngtcp2 + GnuTLS on its own
// thread and loop, bound to 127.0.0.1. It echoes every datagram and every
// bidirectional stream (FIN included), and records how connections ended.
#pragma once
#include "base/common.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::quic::testing {

struct EchoServerOptions {
  std::vector<std::string> alpn = {"tarn-relay/6", "tarn-relay/5"};
  uint64_t maxDatagramFrameSize = 65535;
  uint64_t maxStreamData = 256u << 10;  // per-stream window towards the server
  uint64_t maxData = 1u << 20;
  bool sendNewToken = false;
};

struct CloseSeen {
  bool application = false;
  uint64_t code = 0;
  std::string reason;
};

class EchoServer {
 public:
  explicit EchoServer(EchoServerOptions opts = {});
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"
  const std::string& pin() const;

  // The next connection close received from a client, waiting up to limit.
  std::optional<CloseSeen> waitClose(std::chrono::milliseconds limit);
  // Initial packets seen that carried an address-validation token.
  int tokensSeen() const;
  // Forgets every connection, answering each with a stateless reset as a
  // restarted server would.
  void resetAll();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::quic::testing
