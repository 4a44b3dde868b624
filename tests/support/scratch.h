// Small helpers the module tests share: a scratch folder, an environment
// variable set for one scope, reading a whole file, and bounded waiting.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <random>
#include <thread>

namespace tarn::testing_support {

#ifdef _WIN32
// The C runtime's spellings. An empty value removes a variable on Windows,
// which the launcher treats as unset anyway.
inline void setEnv(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }
inline void unsetEnv(const char* name) { ::_putenv_s(name, ""); }
#else
inline void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
inline void unsetEnv(const char* name) { ::unsetenv(name); }
#endif

// A fresh folder under the system's temporary folder, removed with its content.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
#ifdef _WIN32
    std::random_device rd;
    for (;;) {
      path = std::filesystem::temp_directory_path() / ("tarn-test." + std::to_string(rd()));
      if (std::filesystem::create_directory(path)) break;
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Sets (or, with nullopt, unsets) a variable and restores it at scope end.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setEnv(name, *value);
    else
      unsetEnv(name);
  }
  ~EnvVar() {
    if (old_)
      setEnv(name_, *old_);
    else
      unsetEnv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls cond until it holds or a generous limit passes; the limit only
// bounds a failing test, it never decides a passing one.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace tarn::testing_support
