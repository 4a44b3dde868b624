// The recorded test vectors (tests/vectors), read as JSON. A file that is
// missing ends the test with its name rather than with a parse error.
#pragma once
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"

namespace tarn::testsupport {

inline nlohmann::json loadVectors(const std::string& file) {
  const std::string path = std::string(tarn::build::vectorsDir()) + "/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + " not found");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace tarn::testsupport
