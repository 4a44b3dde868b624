#include "platform/win32/wide.h"

#include <sddl.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "platform/platform.h"

namespace tarn::platform {
namespace {

std::unexpected<Error> sysFail(std::string_view op, const std::string& path, DWORD code) {
  return fail(std::string(op) + " " + path + ": " + win32::errorText(code));
}

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// "D:P(A;OICI;FA;;;<user>)(A;OICI;FA;;;SY)": full access for the current
// user and the system (for a folder, inherited by everything inside), and
// nothing taken over from the parent folder, whatever that allows.
Result<std::wstring> privateAccessList(bool folder) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail("open process token: " + win32::errorText(::GetLastError()));
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  bool got = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!got) return fail("read process token: " + win32::errorText(err));
  LPWSTR sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    return fail("read process token: " + win32::errorText(::GetLastError()));
  }
  std::unique_ptr<void, LocalFreer> sidGuard(sid);
  const std::wstring inherit = folder ? L"OICI" : L"";
  return L"D:P(A;" + inherit + L";FA;;;" + std::wstring(sid) + L")(A;" + inherit + L";FA;;;SY)";
}

}  // namespace

Result<std::string> makePrivateTempDir(std::string_view prefix) {
  wchar_t base[MAX_PATH + 2] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH + 1)
    return fail("find the temporary folder: " + win32::errorText(::GetLastError()));
  auto acl = privateAccessList(true);
  if (!acl) return fail(acl.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(acl->c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail("build the folder's access list: " + win32::errorText(::GetLastError()));
  }
  std::unique_ptr<void, LocalFreer> sdGuard(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};

  std::random_device rd;
  static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 12; ++i) name += chars[rd() % (sizeof chars - 1)];
    dir = joinPath(win32::narrow(base), name);
    // CreateDirectoryW fails on anything already there: a folder someone
    // else made is never used.
    if (::CreateDirectoryW(win32::widen(dir).c_str(), &sa)) return dir;
    DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return sysFail("mkdir", dir, err);
  }
  return sysFail("mkdir", dir, ERROR_ALREADY_EXISTS);
}

namespace {

// Creates path (never an existing file) with the given security attributes
// (null: the folder's) and writes data to it.
Status createAndWrite(const std::string& path, std::string_view data, SECURITY_ATTRIBUTES* sa) {
  HANDLE h = ::CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysFail("open", path, ::GetLastError());
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 24));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), chunk, &wrote, nullptr)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return sysFail("write", path, err);
    }
    data.remove_prefix(wrote);
  }
  if (!::CloseHandle(h)) return sysFail("write", path, ::GetLastError());
  return {};
}

}  // namespace

Status writeNewFile(const std::string& path, std::string_view data, bool) {
  return createAndWrite(path, data, nullptr);
}

Status writeSecretFile(const std::string& path, std::string_view data) {
  auto acl = privateAccessList(false);
  if (!acl) return fail(acl.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(acl->c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail("build the file's access list: " + win32::errorText(::GetLastError()));
  }
  std::unique_ptr<void, LocalFreer> sdGuard(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  return createAndWrite(path, data, &sa);
}

Status removePath(const std::string& path) {
  std::wstring w = win32::widen(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  bool ok = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(w.c_str())
                                                                           : ::DeleteFileW(w.c_str());
  if (!ok) return sysFail("remove", path, ::GetLastError());
  return {};
}

}  // namespace tarn::platform
