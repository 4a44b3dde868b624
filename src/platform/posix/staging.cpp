#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/io.h"

namespace tarn::platform {
using posix::sysFail;

Result<std::string> makePrivateTempDir(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && env[0] == '/' ? env : "/tmp";
  std::string tmpl = joinPath(base, std::string(prefix) + "XXXXXX");
  // mkdtemp makes a new folder with mode 0700 and never reuses one.
  if (::mkdtemp(tmpl.data()) == nullptr) return sysFail("mkdtemp", tmpl, errno);
  return tmpl;
}

Status writeNewFile(const std::string& path, std::string_view data, bool executable) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0700 : 0600);
  if (fd < 0) return sysFail("open", path, errno);
  if (auto st = posix::writeAll(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  // A full disk can show only when the data is flushed at close.
  if (::close(fd) != 0) return sysFail("write", path, errno);
  return {};
}

Status writeSecretFile(const std::string& path, std::string_view data) {
  return writeNewFile(path, data, false);
}

Status removePath(const std::string& path) {
  if (::remove(path.c_str()) != 0) return sysFail("remove", path, errno);
  return {};
}

}  // namespace tarn::platform
