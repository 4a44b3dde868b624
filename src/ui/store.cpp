#include "ui/store.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/desktop.h"
#include "platform/platform.h"

namespace tarn::ui {

namespace {

std::string sysText(int err) {
  std::string s = std::generic_category().message(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error opError(std::string_view op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + sysText(err)};
}

}  // namespace

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

#ifndef _WIN32

Status makePrivateDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(opError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = makePrivateDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(opError("mkdir", dir, errno));
  return {};
}

#else

Status makePrivateDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(dir), ec);
  if (ec) return fail(Error{"mkdir " + dir + ": " + ec.message()});
  return {};
}

#endif

Status writePrivateFile(const std::string& path, std::string_view data) {
  return platform::writeFileAtomic(path, data);
}

Result<std::string> readWholeFile(const std::string& path) {
  // Shared for deletion on Windows: a sign-in replacing the file meanwhile
  // neither fails this read nor is held up by it.
  return platform::readFileText(path);
}

bool fileGone(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(std::filesystem::u8path(path), ec);
  return st.type() == std::filesystem::file_type::not_found;
}

Status removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::u8path(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
#ifdef _WIN32
    return fail(Error{"remove " + path + ": " + ec.message()});
#else
    return fail(opError("remove", path, ec.value()));
#endif
  }
  return {};
}

}  // namespace tarn::ui
