#include "netaddr.h"

#include "base/hostport.h"

#include <charconv>

namespace tarn::front {

std::string endpointText(const boost::asio::ip::udp::endpoint& e) {
  return joinHostPort(e.address().to_string(), std::to_string(e.port()));
}

Result<boost::asio::ip::udp::endpoint> parseEndpoint(const std::string& s) {
  auto hp = splitHostPort(s, BareColons::accept);
  if (!hp) return fail("tarn-front: address without port: " + s);
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  unsigned p = 0;
  auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || pec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return fail("tarn-front: bad port in " + s);
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return fail("tarn-front: bad host in " + s + " (an IP address is needed)");
  return boost::asio::ip::udp::endpoint(addr, uint16_t(p));
}

}  // namespace tarn::front
