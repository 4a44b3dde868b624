#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace tarn::platform {
namespace {

std::unexpected<Error> sysFail(std::string_view op, const std::string& path, int err) {
  return fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status makeDirs(const std::string& path) {
  if (path.empty()) return fail("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysFail("mkdir", path, ENOTDIR);
  }
  // Parent first, skipping trailing separators so "a/b/" has parent "a".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = makeDirs(path.substr(0, slash)); !st2) return st2;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Lost a race with another creator: fine if what is there now is a folder.
    if (err == EEXIST && isDir(path)) return {};
    return sysFail("mkdir", path, err);
  }
  return {};
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return fail("rename " + from + " " + to + ": " + std::strerror(err));
  }
  return {};
}

Result<std::FILE*> createTruncate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return sysFail("open", path, errno);
  std::FILE* f = ::fdopen(fd, "w+");
  if (!f) {
    int err = errno;
    ::close(fd);
    return sysFail("open", path, err);
  }
  return f;
}

}  // namespace tarn::platform
