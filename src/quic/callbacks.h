#pragma once
#include "quic/conn_impl.h"

namespace tarn::quic {

// The callback table of a client connection whose user data is a ConnImpl.
ngtcp2_callbacks clientCallbacks();

}  // namespace tarn::quic
