#include "netaddr.h"

#include <charconv>

namespace tarn::front {

std::string endpointText(const boost::asio::ip::udp::endpoint& e) {
  auto a = e.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(e.port());
}

Result<boost::asio::ip::udp::endpoint> parseEndpoint(const std::string& s) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return fail("tarn-front: address without port: " + s);
  std::string host = s.substr(0, colon);
  std::string port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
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
