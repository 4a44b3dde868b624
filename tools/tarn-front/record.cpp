#include "record.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tarn::front {

Recorder::~Recorder() {
  if (f) std::fclose(f);
}

Status Recorder::open(const std::string& path) {
  if (path.empty()) return {};
  f = std::fopen(path.c_str(), "a");
  if (!f) return fail("tarn-front: cannot open record file " + path + ": " + std::strerror(errno));
  return {};
}

void Recorder::write(const std::string& event, nlohmann::json fields) {
  if (!f) return;
  fields["event"] = event;
  fields["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Credentials and reasons are peer bytes: invalid UTF-8 must not stop the record.
  std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace tarn::front
