/*
 * Finds Windows folders, reads, copies and removes files, shows message boxes and starts hidden
 * programs through the wide-character Win32 calls. Paths enter and leave as std::string, with
 * widen and narrow converting at each call. A failed call's GetLastError code is turned into the
 * text of the returned error, while the folder getters return an empty string instead. Copying
 * goes through readFileText and writeFileAtomic, and removing a folder goes through the recursive
 * removeTreeW.
 */
#include "platform/win32/wide.h"
#include "platform/win32/environment.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include "base/quote.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace tarn::platform {
namespace {

using win32::errorText;
using win32::narrow;
using win32::widen;

std::unexpected<Error> sysFail(std::string_view op, const std::string& path, DWORD code) {
  return fail(std::string(op) + " " + path + ": " + errorText(code));
}

// The first call returns the size with the closing null, the second the length without it: for
// "C:\x" that is 5, then 4, and the resize drops the null. An unset variable gives an empty
// string.
std::string env(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return narrow(v);
}

// CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null, so unique_ptr still
// calls the deleter for it.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Full sharing lets others read, write, rename or delete the file while it is open here. Callers
// must compare the result with INVALID_HANDLE_VALUE, since a failed Handle still tests true.
Handle openFile(const std::string& path, DWORD access, DWORD disposition) {
  return Handle(::CreateFileW(widen(path).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Removes one folder's content and then the folder; links (junctions and
// symbolic links) are removed as links, never entered.
DWORD removeTreeW(const std::wstring& dir) {
  // An error does not stop the work: the rest is still removed, and the first error is the one
  // returned.
  DWORD first = ERROR_SUCCESS;
  WIN32_FIND_DATAW fd;
  HANDLE find =
      ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      // Entering "." would recurse without end and ".." would climb out of the tree. In a
      // do-while, continue still runs the condition, so the search moves on.
      if (name == L"." || name == L"..") continue;
      std::wstring full = dir + L"\\" + name;
      DWORD err = ERROR_SUCCESS;
      const bool isDir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      const bool isLink = fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
      // Windows refuses to delete a read-only file, so the attribute goes first. If clearing it
      // fails, the removal below reports the error.
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(full.c_str(), fd.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
      // Only a real folder is entered. RemoveDirectoryW on a folder link takes away the link and
      // leaves its target's content alone.
      if (isDir && !isLink) {
        err = removeTreeW(full);
      } else if (isDir) {
        if (!::RemoveDirectoryW(full.c_str())) err = ::GetLastError();
      } else if (!::DeleteFileW(full.c_str())) {
        err = ::GetLastError();
      }
      if (err != ERROR_SUCCESS && first == ERROR_SUCCESS) first = err;
    } while (::FindNextFileW(find, &fd));
    ::FindClose(find);
  }
  // The search handle is closed before this, as an open one can keep the folder from going away. A
  // folder already gone is no error, and a "not empty" failure here does not hide the earlier
  // error that caused it.
  if (!::RemoveDirectoryW(dir.c_str())) {
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND && first == ERROR_SUCCESS) first = err;
  }
  return first;
}

}  // namespace

Result<std::string> packageFileList(std::string_view package) {
  return fail("no package manager records " + std::string(package));
}

// A full buffer means the path was cut, so the size doubles from 260 and the call is repeated. The
// last try is at 33280 characters, the first size past the 32768 limit.
Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileName: " + errorText(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    if (buf.size() >= 32768) return fail("GetModuleFileName: path too long");
    buf.resize(buf.size() * 2);
  }
}

std::string localDataHome() { return env(L"LOCALAPPDATA"); }

std::string homeDir() { return env(L"USERPROFILE"); }

std::string menuDir() {
  std::string appdata = env(L"APPDATA");
  // Without this check the joined result would be a relative path.
  if (appdata.empty()) return "";
  std::string out = appdata;
  for (const char* part : {"Microsoft", "Windows", "Start Menu", "Programs"}) out = joinPath(out, part);
  return out;
}

std::string desktopDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr) && path) out = narrow(path);
  // The shell allocates the string, and the caller has to free it with CoTaskMemFree.
  if (path) ::CoTaskMemFree(path);
  return out;
}

bool sameFile(const std::string& a, const std::string& b) { return samePath(a, b, PathRules::windows); }

// Folders count as well, and any failure to read the attributes counts as absent.
bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data))
    return sysFail("stat", path, ::GetLastError());
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Returns at most max bytes, and a longer file is cut there without an error. With max 10000, the
// reads ask for 8192 and then at most 1808 bytes.
Result<std::string> readFileText(const std::string& path, std::size_t max) {
  Handle h = openFile(path, GENERIC_READ, OPEN_EXISTING);
  if (h.get() == INVALID_HANDLE_VALUE) return sysFail("open", path, ::GetLastError());
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, max - out.size()));
    if (!::ReadFile(h.get(), buf, want, &got, nullptr)) return sysFail("read", path, ::GetLastError());
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Status copyFile(const std::string& src, const std::string& dst) {
  // Reading ends before dst is touched, so a failed read leaves dst as it was.
  auto bytes = readFileText(src, kMaxCopy);
  if (!bytes) return fail(bytes.error());
  return writeFileAtomic(dst, *bytes);
}

// A path that does not exist counts as removed; an empty one is refused.
Status removeTree(const std::string& path) {
  if (path.empty()) return fail("remove: empty path");
  std::wstring w = widen(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return sysFail("remove", path, err);
  }
  DWORD err = ERROR_SUCCESS;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!::DeleteFileW(w.c_str())) err = ::GetLastError();
  } else if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!::RemoveDirectoryW(w.c_str())) err = ::GetLastError();
  } else {
    while (!w.empty() && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    // Trailing separators are stripped first because removeTreeW appends its own backslash.
    err = removeTreeW(w);
  }
  if (err != ERROR_SUCCESS) return sysFail("remove", path, err);
  return {};
}

std::vector<std::string> ownArguments() {
  std::vector<std::string> all = commandLine(0, nullptr);
  // Drops the program name; erasing from an empty list would be undefined.
  if (!all.empty()) all.erase(all.begin());
  return all;
}

Result<int> messageBox(std::string_view title, std::string_view text, unsigned flags) {
  int r = ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), flags | kBoxForeground);
  // Zero is MessageBoxW's failure value; other results name the button chosen.
  if (r == 0) return fail("MessageBox: " + errorText(::GetLastError()));
  return r;
}

void refreshMenuCache(const std::string&) {}

Result<std::string> systemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, so a value of MAX_PATH or
  // more is a failure too.
  if (n == 0 || n >= MAX_PATH) return fail("GetSystemDirectory: " + errorText(::GetLastError()));
  return narrow(std::wstring_view(buf, n));
}

// The command line is passed on as given, so the caller does the quoting and puts the program name
// first. Returns once the process is created, without waiting for it to end.
Status startHiddenRaw(const std::string& program, const std::string& commandLine, const std::string& dir) {
  std::wstring app = widen(program);
  std::wstring line = widen(commandLine);
  std::wstring wdir = widen(dir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // wShowWindow is ignored unless this flag is set.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring env = win32::childEnvironmentBlock();
  // CreateProcessW may write into the command line, hence the mutable buffer. The environment
  // block is wide text, which CREATE_UNICODE_ENVIRONMENT has to announce.
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env.data(),
                        wdir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
    return fail("start " + quote(program) + ": " + errorText(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // Closing both handles does not end the program; it only gives up our hold on it.
  return {};
}

}  // namespace tarn::platform
