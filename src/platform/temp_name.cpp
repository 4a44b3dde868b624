/*
 * Draws each suffix character from random_device; sizeof chars counts the closing null, so the
 * modulus is 36.
 */
#include "platform/temp_name.h"

#include <random>

namespace tarn::platform {

std::string randomSuffix() {
  static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 12; ++i) out += chars[rd() % (sizeof chars - 1)];
  return out;
}

}  // namespace tarn::platform
