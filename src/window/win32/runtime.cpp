// The Evergreen runtime's updater records, per installation, where the
// current version lives: under
//   SOFTWARE\Microsoft\EdgeUpdate\ClientState\<channel's client id>
// in the 32-bit registry view (WOW6432Node on 64-bit Windows), value
// "EBWebView" = the version's folder, e.g.
// C:\Program Files (x86)\Microsoft\EdgeWebView\Application\120.0.2210.91.
// The stable channel is the WebView2 runtime; Beta, Dev and Canary are the
// Edge browsers of those channels, which carry the same files. A machine-wide
// installation (HKLM) comes before a per-user one (HKCU), as in the SDK's
// loader. The folder's last component is the version and the entry point is
// EBWebView\x64\EmbeddedBrowserWebView.dll inside it. (The documented "pv"
// value under ...\EdgeUpdate\Clients\{same id} holds the same version but
// not the folder, so the loader cannot do with it alone.) A folder named in
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a fixed-version runtime) is used
// instead of any installed one; its version is its entry point's.
#include "window/win32/runtime.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "base/log.h"
#include "platform/win32/wide.h"
#include "window/runtime_choice.h"

namespace tarn::window::win32 {
namespace {

using platform::win32::narrow;
using platform::win32::widen;

constexpr wchar_t kClientState[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\";
constexpr wchar_t kFolderValue[] = L"EBWebView";
constexpr wchar_t kEntryDll[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
constexpr char kEntryName[] = "CreateWebViewEnvironmentWithOptionsInternal";

// A string value of at most a path's length from the 32-bit view of key;
// empty when missing or not text.
std::wstring readString(HKEY root, const std::wstring& key, const wchar_t* name) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS)
    return {};
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD size = sizeof(buf) - sizeof(wchar_t);
  LSTATUS st = ::RegGetValueW(k, nullptr, name, RRF_RT_REG_SZ, nullptr, buf, &size);
  ::RegCloseKey(k);
  if (st != ERROR_SUCCESS) return {};
  buf[MAX_PATH] = L'\0';
  return buf;
}

std::string environment(const char* name) {
  const std::wstring wname = widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring withoutTrailingSlash(std::wstring folder) {
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

// "a.b.c.d" from a file's version block; empty when it has none.
std::string fileVersion(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<BYTE> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info) return {};
  return fmt::format("{}.{}.{}.{}", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                     HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

std::string hresultText(HRESULT hr) { return fmt::format("HRESULT {:#010x}", static_cast<uint32_t>(hr)); }

Runtime lookup() {
  const RuntimeOverrides ov = runtimeOverrides(environment);
  std::vector<RuntimeCandidate> found;
  std::vector<std::wstring> dlls;
  auto add = [&](const std::wstring& folder, std::string version) {
    const std::wstring dll = folder + L"\\" + kEntryDll;
    found.push_back({narrow(folder), std::move(version), isFile(dll)});
    dlls.push_back(dll);
  };
  if (!ov.browserFolder.empty()) {
    const std::wstring folder = withoutTrailingSlash(widen(ov.browserFolder));
    add(folder, fileVersion(folder + L"\\" + kEntryDll));
  } else {
    for (Channel ch : channelOrder(ov.channelPreference)) {
      const std::wstring key = kClientState + widen(channelClientId(ch));
      for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        const std::wstring folder = withoutTrailingSlash(readString(root, key, kFolderValue));
        if (folder.empty()) continue;
        const auto slash = folder.find_last_of(L"\\/");
        add(folder, narrow(slash == std::wstring::npos ? folder : folder.substr(slash + 1)));
      }
    }
  }
  const RuntimeChoice choice = chooseRuntime(found);
  if (!choice.chosen) {
    // No runtime named at all is the usual case and needs no word.
    if (!choice.problem.empty())
      logf("window: WebView2 runtime unusable ({}) - using the browser", choice.problem);
    return {};
  }
  return {widen(found[*choice.chosen].version), dlls[*choice.chosen]};
}

}  // namespace

const Runtime& findRuntime() {
  static const Runtime rt = lookup();
  return rt;
}

std::wstring userDataFolder(const std::wstring& fallback) {
  const std::string set = environment("WEBVIEW2_USER_DATA_FOLDER");
  return set.empty() ? fallback : widen(set);
}

webview2::CreateEnvironmentInternal environmentEntry(std::string& why) {
  static std::once_flag once;
  static webview2::CreateEnvironmentInternal entry = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const Runtime& rt = findRuntime();
    // No runtime: nothing more to say than that no window could be made.
    if (rt.version.empty()) return;
    // The libraries it needs from its own folder and the system's, never
    // from ours, also those it loads by name later; never unloaded, as the
    // runtime's threads outlive any one window.
    ::AddDllDirectory(rt.dll.substr(0, rt.dll.find_last_of(L'\\')).c_str());
    HMODULE dll = ::LoadLibraryExW(rt.dll.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      failure = fmt::format("cannot load {} ({})", narrow(rt.dll),
                            hresultText(HRESULT_FROM_WIN32(::GetLastError())));
      return;
    }
    // The entry point is the runtime's own, not a published one: a runtime
    // that no longer has it leaves the player in the browser.
    entry = reinterpret_cast<webview2::CreateEnvironmentInternal>(
        reinterpret_cast<void*>(::GetProcAddress(dll, kEntryName)));
    if (!entry)
      failure = fmt::format("no {} in {} ({})", kEntryName, narrow(rt.dll),
                            hresultText(HRESULT_FROM_WIN32(::GetLastError())));
  });
  if (!entry) why = failure;
  return entry;
}

}  // namespace tarn::window::win32
