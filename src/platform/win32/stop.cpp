// A window-subsystem program has no console, so the console's control
// events only reach it when it was given one; what Windows sends it instead
// goes to its top-level windows: WM_CLOSE from "taskkill" without /F, and
// WM_QUERYENDSESSION / WM_ENDSESSION when the player logs off or shuts down.
// A hidden top-level window of our own, on a thread of its own, takes those
// whether or not the native window is open.
#include "platform/stop.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarn::platform {
namespace {

// Windows ends the process as soon as a session-end or console-close
// notification returns; the shutdown ends it itself well within this.
constexpr DWORD shutdownGrace = 5000;

std::function<void()>* watcher = nullptr;

void requestStop() {
  if (watcher) (*watcher)();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  requestStop();
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: Sleep(shutdownGrace); return TRUE;
    default: return TRUE;
  }
}

LRESULT CALLBACK onMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE: requestStop(); return 0;  // the window stays: the process ends by its own shutdown
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wp) {
        requestStop();
        Sleep(shutdownGrace);
      }
      return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void closeWatcher() {
  const wchar_t* cls = L"TARNLauncherStopWatcher";
  WNDCLASSW wc{};
  wc.lpfnWndProc = onMessage;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls;
  if (!RegisterClassW(&wc)) return;
  // Never shown: WS_POPUP without WS_VISIBLE, yet a top-level window, so
  // taskkill and the session's end find it.
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, cls, L"TARN Launcher", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);
  if (!hwnd) return;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

}  // namespace

void holdStopRequests() {}

void watchStopRequests(std::function<void()> onStop) {
  watcher = new std::function<void()>(std::move(onStop));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  std::thread(closeWatcher).detach();
}

void exitNow(int code) {
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);  // not reached
}

}  // namespace tarn::platform
