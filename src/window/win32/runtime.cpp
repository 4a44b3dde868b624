// The Evergreen runtime's updater records, per installation, where the
// current version lives: under
//   SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}
// (the stable channel's client id) in the 32-bit registry view
// (WOW6432Node on 64-bit Windows), value "EBWebView" = the version's folder,
// e.g. C:\Program Files (x86)\Microsoft\EdgeWebView\Application\120.0.2210.91.
// A machine-wide installation (HKLM) wins over a per-user one (HKCU), as in
// the SDK's loader. The folder's last component is the version and the
// entry point is EBWebView\x64\EmbeddedBrowserWebView.dll inside it.
// (The documented "pv" value under ...\EdgeUpdate\Clients\{same id} holds the
// same version but not the folder, so the loader cannot do with it alone.)
#include "window/win32/runtime.h"

#include <mutex>

namespace tarn::window::win32 {
namespace {

constexpr wchar_t kClientState[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kFolderValue[] = L"EBWebView";
constexpr wchar_t kEntryDll[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
constexpr char kEntryName[] = "CreateWebViewEnvironmentWithOptionsInternal";

// A string value of at most a path's length from the 32-bit view of key;
// empty when missing or not text.
std::wstring readString(HKEY root, const wchar_t* key, const wchar_t* name) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS) return {};
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD size = sizeof(buf) - sizeof(wchar_t);
  LSTATUS st = ::RegGetValueW(k, nullptr, name, RRF_RT_REG_SZ, nullptr, buf, &size);
  ::RegCloseKey(k);
  if (st != ERROR_SUCCESS) return {};
  buf[MAX_PATH] = L'\0';
  return buf;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

Runtime findRuntime() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    std::wstring folder = readString(root, kClientState, kFolderValue);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    if (folder.empty()) continue;
    const auto slash = folder.find_last_of(L"\\/");
    std::wstring version = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
    std::wstring dll = folder + L"\\" + kEntryDll;
    if (version.empty() || !isFile(dll)) continue;
    return {std::move(version), std::move(dll)};
  }
  return {};
}

webview2::CreateEnvironmentInternal environmentEntry() {
  static std::once_flag once;
  static webview2::CreateEnvironmentInternal entry = nullptr;
  std::call_once(once, [] {
    Runtime rt = findRuntime();
    if (rt.version.empty()) return;
    // The libraries it needs from its own folder and the system's, never
    // from ours; never unloaded, as the runtime's threads outlive any one
    // window.
    HMODULE dll = ::LoadLibraryExW(rt.dll.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return;
    entry = reinterpret_cast<webview2::CreateEnvironmentInternal>(
        reinterpret_cast<void*>(::GetProcAddress(dll, kEntryName)));
  });
  return entry;
}

}  // namespace tarn::window::win32
