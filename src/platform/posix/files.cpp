#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/io.h"
#include "platform/temp_name.h"

namespace tarn::platform {
namespace {

using posix::isDir;
using posix::sysFail;

// makeDirs with the mode new folders get.
Status makeDirsMode(const std::string& path, mode_t mode) {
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
    if (auto st2 = makeDirsMode(path.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator: fine if what is there now is a folder.
    if (err == EEXIST && isDir(path)) return {};
    return sysFail("mkdir", path, err);
  }
  return {};
}

// The folder part of path, for the temporary file beside it.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status makeDirs(const std::string& path) { return makeDirsMode(path, 0755); }

Status makePrivateDirs(const std::string& path) { return makeDirsMode(path, 0700); }

Status restrictToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("chmod", path, errno);
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return sysFail("chmod", path, errno);
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, FileMode mode) {
  if (path.empty()) return fail("write: empty path");
  std::string tmp;
  int fd = -1;
  // A clash with an existing name (a leftover, or anything planted there)
  // only means another name is tried.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = atomicTempPrefix(path) + randomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return sysFail("open", tmp, errno);
  }
  if (fd < 0) return sysFail("open", tmp, EEXIST);
  auto abandon = [&](std::unexpected<Error> e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto st = posix::writeAll(fd, data, path); !st) return abandon(std::unexpected(st.error()));
  const mode_t bits = mode == FileMode::program ? 0755 : mode == FileMode::readable ? 0644 : 0600;
  if (bits != 0600 && ::fchmod(fd, bits) != 0) return abandon(sysFail("chmod", path, errno));
  // On disk before the rename makes it the file: a crash right after must
  // not leave an empty file under the real name.
  if (::fsync(fd) != 0) return abandon(sysFail("sync", path, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon(sysFail("write", path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(sysFail("rename", path, errno));
  // The rename itself lasts once the folder's entry is on disk.
  int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysFail("open", path, errno);
  // A file kept from an earlier start keeps its mode through O_CREAT.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return sysFail("chmod", path, err);
  }
  std::FILE* f = ::fdopen(fd, "w+");
  if (!f) {
    int err = errno;
    ::close(fd);
    return sysFail("open", path, err);
  }
  return f;
}

}  // namespace tarn::platform
