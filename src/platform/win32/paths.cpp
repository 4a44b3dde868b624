#include "platform/win32/wide.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/platform.h"

namespace tarn::platform {

std::vector<std::string> commandLine(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv) {
    for (int i = 0; i < n; ++i) out.push_back(win32::narrow(wargv[i]));
    ::LocalFree(wargv);
    return out;
  }
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

Result<std::string> userConfigDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr) || !path) {
    if (path) ::CoTaskMemFree(path);
    return fail("cannot find the roaming application-data folder: " +
                win32::errorText(static_cast<DWORD>(hr)));
  }
  std::string out = win32::narrow(path);
  ::CoTaskMemFree(path);
  if (out.empty()) return fail("cannot find the roaming application-data folder");
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out.append(name);
  return out;
}

}  // namespace tarn::platform
