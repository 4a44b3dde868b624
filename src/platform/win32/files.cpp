#include "platform/win32/wide.h"

#include <share.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace tarn::platform {
namespace {

std::unexpected<Error> sysFail(std::string_view op, const std::string& path, DWORD code) {
  return fail(std::string(op) + " " + path + ": " + win32::errorText(code));
}

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isDir(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

Status makeDirs(const std::string& path) {
  if (path.empty()) return fail("mkdir: empty path");
  std::wstring wpath = win32::widen(path);
  DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return sysFail("mkdir", path, ERROR_DIRECTORY);
  }
  size_t end = path.size();
  while (end > 1 && isSep(path[end - 1])) --end;
  size_t sep = path.find_last_of("\\/", end - 1);
  // Stop at a drive root ("C:") or a share root; those exist or cannot be made.
  if (sep != std::string::npos && sep > 0 && !(sep == 2 && path[1] == ':')) {
    if (auto st = makeDirs(path.substr(0, sep)); !st) return st;
  }
  if (!::CreateDirectoryW(wpath.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isDir(wpath)) return {};
    return sysFail("mkdir", path, err);
  }
  return {};
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    DWORD err = ::GetLastError();
    return fail("rename " + from + " " + to + ": " + win32::errorText(err));
  }
  return {};
}

Result<std::FILE*> createTruncate(const std::string& path) {
  // Shared for reading and writing so the log can be read while we run.
  std::FILE* f = ::_wfsopen(win32::widen(path).c_str(), L"w+b", _SH_DENYNO);
  if (!f) {
    int err = errno;
    return fail("open " + path + ": " + std::strerror(err));
  }
  return f;
}

}  // namespace tarn::platform
