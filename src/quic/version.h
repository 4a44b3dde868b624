// The QUIC library the transport is built on, by name and version, for the
// connection report a player attaches to a support ticket.
#pragma once
#include <string>

namespace tarn::quic {

// "ngtcp2 " and the version the linked library reports (not the one its
// headers were compiled with).
std::string libraryVersion();

}  // namespace tarn::quic
