// Name lookups that a caller can stop waiting for. The system's resolver
// blocks for as long as its own time limits say (and some never answer), so
// the lookup runs on a thread of its own and the wait for it ends at the
// caller's deadline or stop; a lookup given up on finishes later unseen.
// While 8 lookups are still unfinished, further ones fail at once.
#pragma once
#include "base/common.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "quic/waiters.h"

namespace tarn::quic {

// A blocking lookup of a host name: the addresses it stands for.
using Lookup = std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;

// The system's resolver (getaddrinfo).
Result<std::vector<boost::asio::ip::address>> systemLookup(const std::string& host);

// host (a name or an IP literal, without brackets) at port, IPv4 preferred.
// A literal is answered at once; a name is looked up with lookup (the
// system's when empty). Ends with ErrKind::deadline at the deadline and
// ErrKind::canceled when stop fires, whether or not the lookup has returned.
// Errors read "quic: resolve HOST: ...".
boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> resolve(boost::asio::any_io_executor ex,
                                                                       std::string host, uint16_t port,
                                                                       Deadline deadline,
                                                                       std::stop_token stop = {},
                                                                       Lookup lookup = {});

}  // namespace tarn::quic
