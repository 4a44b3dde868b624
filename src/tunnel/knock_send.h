// Sending the knock: one UDP datagram to the front's knock port from a
// socket of its own, before the leg is dialled.
#pragma once
#include "base/common.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <stop_token>
#include <string>

#include "quic/resolve.h"
#include "quic/waiters.h"

namespace tarn::tunnel {

// Sends the knock datagram for token, stamped now, to host (a name or an IP
// literal without brackets) at port. True when it was handed to the system.
// Gives up quietly, answering false, when the name is not resolved by
// lookupBy, when stop fires, or when the datagram cannot be sent within 2 s.
// lookup replaces the system's resolver (empty: the system's).
boost::asio::awaitable<bool> sendKnockTo(boost::asio::any_io_executor ex, std::string host, uint16_t port,
                                         std::string token, quic::Deadline lookupBy, std::stop_token stop,
                                         quic::Lookup lookup = {});

}  // namespace tarn::tunnel
