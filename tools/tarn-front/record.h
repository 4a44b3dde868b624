// The event record: one JSON object per line, flushed at once so a test can
// follow the file while the front runs. Every object has "event" and "at"
// (the front's Unix time in milliseconds).
#pragma once
#include "base/common.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace tarn::front {

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // An empty path records nothing.
  Status open(const std::string& path);
  void write(const std::string& event, nlohmann::json fields);

 private:
  std::FILE* f = nullptr;
};

}  // namespace tarn::front
