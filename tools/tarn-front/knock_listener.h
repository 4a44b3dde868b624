// The knock listener: a plain UDP socket that records every datagram it gets
// as a knock, whether or not it is a well-formed one.
#pragma once
#include "base/common.h"

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "record.h"

namespace tarn::front {

struct Knock {
  std::string token;
  int64_t unix = 0;
};

// Reads "TARNK1 <token> <unix seconds>"; the token may not be empty.
Result<Knock> parseKnock(std::string_view b);

class KnockListener {
 public:
  KnockListener(boost::asio::io_context& io, Recorder& rec) : sock(io), rec(rec) {}
  Status open(const boost::asio::ip::udp::endpoint& at);
  boost::asio::ip::udp::endpoint local() const { return sock.local_endpoint(); }
  void close();

 private:
  void receive();

  boost::asio::ip::udp::socket sock;
  Recorder& rec;
  std::array<uint8_t, 2048> buf{};
  boost::asio::ip::udp::endpoint from;
};

}  // namespace tarn::front
