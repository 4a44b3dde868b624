// Host:port texts for endpoints, with IPv6 hosts in brackets.
#pragma once
#include "base/common.h"

#include <boost/asio/ip/udp.hpp>
#include <string>

#include "base/error.h"

namespace tarn::front {

std::string endpointText(const boost::asio::ip::udp::endpoint& e);

// "127.0.0.1:0", "[::1]:4433"; the host must be an IP address.
Result<boost::asio::ip::udp::endpoint> parseEndpoint(const std::string& s);

}  // namespace tarn::front
