#include "base/log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tarn {
namespace {

std::mutex logMu;
std::FILE* logOut = nullptr;  // nullptr: standard error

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
}

}  // namespace

void setLogOutput(std::FILE* f) {
  std::lock_guard lock(logMu);
  logOut = f;
}

void logLine(std::string_view msg) { writeLine(msg); }

void fatalLine(std::string_view msg) {
  writeLine(msg);
  std::_Exit(1);
}

}  // namespace tarn
