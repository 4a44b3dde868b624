// WinHTTP reads the user's settings and runs auto-config scripts; libcurl,
// which makes the launcher's requests, knows neither.
#include "platform/proxy.h"

#include "platform/win32/wide.h"

#include <winhttp.h>

#include <memory>

namespace tarn::platform {
namespace {

// Takes a string WinHTTP allocated and frees it.
std::string take(LPWSTR s) {
  if (s == nullptr) return {};
  std::string out = win32::narrow(s);
  ::GlobalFree(s);
  return out;
}

struct SessionClose {
  void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};

// One way of finding the script: its answer for url, or the error code.
Result<std::string> ask(HINTERNET session, const std::wstring& url, WINHTTP_AUTOPROXY_OPTIONS opts) {
  WINHTTP_PROXY_INFO info{};
  BOOL ok = ::WinHttpGetProxyForUrl(session, url.c_str(), &opts, &info);
  if (!ok && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    // A script host that asks for the user's sign-in: once more with it.
    opts.fAutoLogonIfChallenged = TRUE;
    ok = ::WinHttpGetProxyForUrl(session, url.c_str(), &opts, &info);
  }
  if (!ok && ::GetLastError() == ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR) {
    // No auto-proxy service: in this process instead.
    opts.dwFlags |= WINHTTP_AUTOPROXY_RUN_INPROCESS;
    ok = ::WinHttpGetProxyForUrl(session, url.c_str(), &opts, &info);
  }
  if (!ok) return fail("proxy auto-configuration: error " + std::to_string(::GetLastError()));
  std::string proxy = take(info.lpszProxy);
  take(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
  return proxy;
}

}  // namespace

ProxySettings userProxySettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
  ProxySettings s;
  s.autoDetect = ie.fAutoDetect != FALSE;
  s.autoConfigURL = take(ie.lpszAutoConfigUrl);
  s.proxy = take(ie.lpszProxy);
  s.bypass = take(ie.lpszProxyBypass);
  return s;
}

Result<std::string> autoConfigProxy(const ProxySettings& s, const std::string& url,
                                    std::chrono::milliseconds limit) {
  std::unique_ptr<void, SessionClose> session(::WinHttpOpen(
      L"TARN Launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail("proxy auto-configuration: error " + std::to_string(::GetLastError()));
  const int ms = static_cast<int>(limit.count());
  ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  const std::wstring wurl = win32::widen(url);
  const std::wstring script = win32::widen(s.autoConfigURL);

  // As the system's own programs do: detection first, then the named
  // script. (One call with both is refused by some implementations.)
  Result<std::string> answer = fail("proxy auto-configuration: nothing configured");
  if (s.autoDetect) {
    WINHTTP_AUTOPROXY_OPTIONS opts{};
    opts.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    answer = ask(session.get(), wurl, opts);
    if (answer) return answer;
  }
  if (!script.empty()) {
    WINHTTP_AUTOPROXY_OPTIONS opts{};
    opts.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    opts.lpszAutoConfigUrl = script.c_str();
    answer = ask(session.get(), wurl, opts);
  }
  return answer;
}

}  // namespace tarn::platform
