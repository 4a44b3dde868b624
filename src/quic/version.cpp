#include "quic/version.h"

#include <ngtcp2/ngtcp2.h>

namespace tarn::quic {

std::string libraryVersion() {
  const ngtcp2_info* info = ngtcp2_version(0);
  return std::string("ngtcp2 ") + (info != nullptr && info->version_str != nullptr ? info->version_str : "?");
}

}  // namespace tarn::quic
