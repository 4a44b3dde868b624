#include "platform/win32/wide.h"

#include <share.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "platform/temp_name.h"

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

Status makePrivateDirs(const std::string& path) { return makeDirs(path); }

Status restrictToOwner(const std::string&) { return {}; }

Status writeFileAtomic(const std::string& path, std::string_view data, FileMode) {
  if (path.empty()) return fail("write: empty path");
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // CREATE_NEW never opens what is already there, link or file: a clash
  // only means another name is tried.
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = atomicTempPrefix(path) + randomSuffix();
    h = ::CreateFileW(win32::widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return sysFail("open", tmp, err);
    }
  }
  if (h == INVALID_HANDLE_VALUE) return sysFail("open", tmp, ERROR_FILE_EXISTS);
  std::wstring wtmp = win32::widen(tmp);
  auto abandon = [&](std::string_view op, DWORD err) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(wtmp.c_str());
    return sysFail(op, path, err);
  };
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 24));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), chunk, &wrote, nullptr)) return abandon("write", ::GetLastError());
    data.remove_prefix(wrote);
  }
  // On disk before the move makes it the file.
  if (!::FlushFileBuffers(h)) return abandon("sync", ::GetLastError());
  BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return abandon("write", ::GetLastError());
  std::wstring wpath = win32::widen(path);
  // A reader holding the old file open without delete sharing blocks the
  // replacement for the moment of its read: try again briefly.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    DWORD err = ::GetLastError();
    if (attempt >= 50 || (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)) {
      return abandon("rename", err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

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
  if (!::MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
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
