// The Win32 calls the window makes on its own top-level window (frame,
// position, minimise, close, drag), with their constants. The seven
// functions come from user32.dll in the system directory, loaded on first
// use; their results are not examined: a failed call leaves the window as
// it was.
#pragma once
#include <cstdint>

#include <windows.h>

namespace tarn::window::win32 {

inline constexpr int gwlStyle = -16;                 // index of the window style
inline constexpr uintptr_t wsCaption = 0xC00000;     // caption and border
inline constexpr uintptr_t wsSysMenu = 0x80000;      // system menu
inline constexpr uintptr_t wsThickFrame = 0x40000;   // sizing frame
inline constexpr uintptr_t wsMaximizeBox = 0x10000;  // maximise button
inline constexpr unsigned swpNoZOrder = 0x4;         // keep the Z order when moving
inline constexpr unsigned swpFrameChg = 0x20;        // apply the changed style
inline constexpr int smCxScreen = 0;                 // primary screen width
inline constexpr int smCyScreen = 1;                 // primary screen height
inline constexpr int swMinimize = 6;                 // show command: minimise
inline constexpr unsigned wmClose = 0x10;            // close message
inline constexpr unsigned wmNCLButtonDn = 0xA1;      // left button down on the non-client area
inline constexpr uintptr_t htCaption = 2;            // hit-test code: the caption

struct User32 {
  LONG_PTR(WINAPI* GetWindowLongPtrW)(HWND, int) = nullptr;
  LONG_PTR(WINAPI* SetWindowLongPtrW)(HWND, int, LONG_PTR) = nullptr;
  BOOL(WINAPI* SetWindowPos)(HWND, HWND, int, int, int, int, UINT) = nullptr;
  int(WINAPI* GetSystemMetrics)(int) = nullptr;
  BOOL(WINAPI* ShowWindow)(HWND, int) = nullptr;
  BOOL(WINAPI* PostMessageW)(HWND, UINT, WPARAM, LPARAM) = nullptr;
  BOOL(WINAPI* ReleaseCapture)() = nullptr;

  // Whether every function was found.
  bool loaded() const;
};

// The functions, loaded once; a function that could not be found is null.
const User32& user32();

}  // namespace tarn::window::win32
