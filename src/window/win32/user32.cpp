/*
 * Looks up user32.dll's window functions by name at run time and keeps them in one table of
 * pointers, which the first user32() call fills and later calls share.
 */
#include "window/win32/user32.h"

namespace tarn::window::win32 {
namespace {

template <class F>
void load(HMODULE dll, const char* name, F& fn) {
  // F is deduced from the field passed in, so the cast takes that field's exact signature.
  fn = dll ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(dll, name))) : nullptr;
}

User32 loadUser32() {
  User32 u;
  // From the system directory only: a user32.dll planted beside the
  // program must never be the one loaded.
  HMODULE dll = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  load(dll, "GetWindowLongPtrW", u.GetWindowLongPtrW);
  load(dll, "SetWindowLongPtrW", u.SetWindowLongPtrW);
  load(dll, "SetWindowPos", u.SetWindowPos);
  load(dll, "GetSystemMetrics", u.GetSystemMetrics);
  load(dll, "ShowWindow", u.ShowWindow);
  load(dll, "PostMessageW", u.PostMessageW);
  load(dll, "ReleaseCapture", u.ReleaseCapture);
  // The library is not freed here, because the pointers in u are valid only while it stays loaded.
  return u;
}

}  // namespace

bool User32::loaded() const {
  return GetWindowLongPtrW && SetWindowLongPtrW && SetWindowPos && GetSystemMetrics && ShowWindow &&
         PostMessageW && ReleaseCapture;
}

const User32& user32() {
  // Initialised once even if threads race here; a failed lookup is kept too, not retried.
  static const User32 u = loadUser32();
  return u;
}

}  // namespace tarn::window::win32
