#include "base/log.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tarn {
namespace {

std::mutex logMu;
std::FILE* logOut = nullptr;  // nullptr: standard error
// A fixed ring: slots are reused, so a steady log allocates nothing more
// once the lines have reached their usual length.
std::array<std::string, kLogTailLines> tail;
std::size_t tailNext = 0, tailSize = 0;

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void writeLine(std::string_view msg) {
  std::string line = stamp();
  line.append(msg);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMu);
  std::FILE* f = logOut ? logOut : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
  tail[tailNext].assign(line, 0, line.size() - 1);
  tailNext = (tailNext + 1) % kLogTailLines;
  if (tailSize < kLogTailLines) ++tailSize;
}

}  // namespace

void setLogOutput(std::FILE* f) {
  std::lock_guard lock(logMu);
  logOut = f;
}

void logLine(std::string_view msg) { writeLine(msg); }

std::vector<std::string> logTail() {
  std::vector<std::string> out;
  out.reserve(kLogTailLines);
  std::lock_guard lock(logMu);
  for (std::size_t i = 0; i < tailSize; ++i)
    out.push_back(tail[(tailNext + kLogTailLines - tailSize + i) % kLogTailLines]);
  return out;
}

void fatalLine(std::string_view msg) {
  writeLine(msg);
  std::_Exit(1);
}

}  // namespace tarn
