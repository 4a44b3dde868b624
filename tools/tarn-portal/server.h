// The HTTP/1.1 side of the portal: accepts connections and hands each
// request to its route.
#pragma once
#include "base/common.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "portal.h"

namespace tarn::portal {

boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, State& st);

// Splits a request target into path and first query values (percent-decoded).
Request parseTarget(std::string method, std::string target);

}  // namespace tarn::portal
