// The Windows host: a top-level Win32 window holding a WebView2 control of
// the installed runtime. Everything runs on the thread that created the
// window (the main thread, a COM single-threaded apartment as WebView2
// requires); other threads hand work to it as a posted message, so the
// work runs inside the message loop.
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "platform/win32/wide.h"
#include "window/host.h"
#include "window/win32/runtime.h"
#include "window/win32/user32.h"
#include "window/win32/webview2.h"

namespace tarn::window {

bool Available() { return !win32::findRuntime().version.empty(); }

namespace host {
namespace {

using namespace webview2;
using platform::win32::widen;

constexpr wchar_t kClassName[] = L"TARNLauncherWindow";
// A posted std::function<void()>* to run on the window's thread.
constexpr UINT kRunWork = WM_APP + 1;
// {00000000-0000-0000-C000-000000000046}
constexpr IID kIIDUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

std::string hresultText(HRESULT hr) {
  char text[32];
  std::snprintf(text, sizeof text, "HRESULT %#010x", static_cast<unsigned>(hr));
  return text;
}

// Posts fn to the window's thread; it runs there unless the window is gone
// by then.
void dispatch(HWND hwnd, std::function<void()> fn) {
  auto* work = new std::function<void()>(std::move(fn));
  if (!::PostMessageW(hwnd, kRunWork, 0, reinterpret_cast<LPARAM>(work))) delete work;
}

// A completion handler object for the runtime's asynchronous calls.
template <class Iface, const IID& iid, class Created>
class Completion final : public Iface {
 public:
  explicit Completion(std::function<void(HRESULT, Created*)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (std::memcmp(&riid, &iid, sizeof(IID)) == 0 || std::memcmp(&riid, &kIIDUnknown, sizeof(IID)) == 0) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Created* created) override {
    fn_(result, created);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<void(HRESULT, Created*)> fn_;
};

using EnvironmentDone =
    Completion<EnvironmentCompletedHandler, IID_EnvironmentCompletedHandler, ICoreWebView2Environment>;
using ControllerDone =
    Completion<ControllerCompletedHandler, IID_ControllerCompletedHandler, ICoreWebView2Controller>;

// The web view's creation, shared with the completion handlers: a window
// given up while creating must not be touched by a late completion.
struct Creation {
  HWND hwnd = nullptr;
  HRESULT result = E_PENDING;
  bool abandoned = false;
  ICoreWebView2Environment* env = nullptr;
  ICoreWebView2Controller* controller = nullptr;
};

// The operations of a live window, callable from any thread.
class winControls : public controlImpl {
 public:
  explicit winControls(HWND hwnd) : hwnd_(hwnd) {}
  void Minimize() override {
    dispatch(hwnd_, [hwnd = hwnd_] {
      if (auto show = win32::user32().ShowWindow) show(hwnd, win32::swMinimize);
    });
  }
  // Posting is safe from any thread; the window's handling of the close
  // message destroys it, which ends the loop.
  void Close() override {
    if (auto post = win32::user32().PostMessageW) post(hwnd_, win32::wmClose, 0, 0);
  }
  // With the capture released, a left-button-down on the caption makes the
  // system move the window with the pointer until the held button is up.
  void Drag() override {
    dispatch(hwnd_, [hwnd = hwnd_] {
      const win32::User32& u = win32::user32();
      if (u.ReleaseCapture) u.ReleaseCapture();
      if (u.PostMessageW) u.PostMessageW(hwnd, win32::wmNCLButtonDn, win32::htCaption, 0);
    });
  }

 private:
  HWND hwnd_;
};

}  // namespace

struct Window {
  HWND hwnd = nullptr;
  bool comInit = false;
  bool destroyed = false;  // the native window is gone
  bool looping = false;    // loop() runs: the window's destruction ends it
  int minW = 0, minH = 0;  // minimum size of a resizable window; 0 = none
  std::shared_ptr<Creation> creation;
  ICoreWebView2Environment* env = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* view = nullptr;
};

namespace {

void fitWebView(Window& w) {
  if (!w.controller) return;
  RECT rc{};
  ::GetClientRect(w.hwnd, &rc);
  w.controller->put_Bounds(rc);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* w = reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case kRunWork: {
      std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lp));
      if (work && *work) (*work)();
      return 0;
    }
    case WM_SIZE:
      if (w) fitWebView(*w);
      break;
    case WM_MOVE:
    case WM_MOVING:
      // The web view places its pop-ups (drop-downs, tooltips) and what it
      // tells accessibility tools by the window's position on screen, which
      // it only learns from us.
      if (w && w->controller) w->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_ACTIVATE: {
      // Keyboard focus goes to the page whenever the window is activated.
      LRESULT r = ::DefWindowProcW(hwnd, msg, wp, lp);
      if (w && w->controller && LOWORD(wp) != WA_INACTIVE) w->controller->MoveFocus(kMoveFocusProgrammatic);
      return r;
    }
    case WM_GETMINMAXINFO:
      if (w && w->minW > 0 && w->minH > 0) {
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
        mmi->ptMinTrackSize.x = w->minW;
        mmi->ptMinTrackSize.y = w->minH;
        return 0;
      }
      break;
    case WM_CLOSE: ::DestroyWindow(hwnd); return 0;
    case WM_DESTROY:
      if (w) {
        w->destroyed = true;
        if (w->looping) ::PostQuitMessage(0);
      }
      return 0;
    default: break;
  }
  // Everything else, the non-client left-button-down of a drag included,
  // gets the system's handling.
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

bool registerClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClassName;
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The icon group id of the program's own resources, big and small.
void setIcon(HWND hwnd, unsigned id) {
  if (id == 0) return;
  HINSTANCE self = ::GetModuleHandleW(nullptr);
  const auto load = [&](int cx, int cy) {
    return ::LoadImageW(self, MAKEINTRESOURCEW(id), IMAGE_ICON, ::GetSystemMetrics(cx),
                        ::GetSystemMetrics(cy), LR_DEFAULTCOLOR | LR_SHARED);
  };
  if (HANDLE big = load(SM_CXICON, SM_CYICON))
    ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (HANDLE little = load(SM_CXSMICON, SM_CYSMICON))
    ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(little));
}

// Asks the runtime for the environment and then the controller of hwnd;
// both answers arrive as messages of this thread, which are pumped until
// the controller is there, a step failed or the window went away.
void createWebView(Window& w, const std::string& dataDir, std::string& why) {
  auto entry = win32::environmentEntry(why);
  if (!entry) return;
  auto creation = std::make_shared<Creation>();
  creation->hwnd = w.hwnd;
  w.creation = creation;

  auto* envDone = new EnvironmentDone([creation](HRESULT hr, ICoreWebView2Environment* env) {
    if (creation->abandoned) return;
    if (FAILED(hr) || !env) {
      creation->result = FAILED(hr) ? hr : E_FAIL;
      return;
    }
    env->AddRef();
    creation->env = env;
    auto* controllerDone = new ControllerDone([creation](HRESULT hr, ICoreWebView2Controller* controller) {
      if (creation->abandoned) {
        if (controller) controller->Close();
        return;
      }
      if (FAILED(hr) || !controller) {
        creation->result = FAILED(hr) ? hr : E_FAIL;
        return;
      }
      controller->AddRef();
      creation->controller = controller;
      creation->result = S_OK;
    });
    HRESULT started = env->CreateCoreWebView2Controller(creation->hwnd, controllerDone);
    controllerDone->Release();
    if (FAILED(started)) creation->result = started;
  });
  const std::wstring data = win32::userDataFolder(widen(dataDir));
  HRESULT started = entry(true, 0, data.empty() ? nullptr : data.c_str(), nullptr, envDone);
  envDone->Release();
  if (FAILED(started)) {
    why = "the runtime's entry point failed (" + hresultText(started) + ")";
    return;
  }

  MSG msg;
  while (creation->result == E_PENDING && !w.destroyed) {
    BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // A quit request belongs to the loop that follows: keep it.
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got < 0) break;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  w.env = std::exchange(creation->env, nullptr);
  if (creation->result == S_OK)
    w.controller = std::exchange(creation->controller, nullptr);
  else if (FAILED(creation->result) && creation->result != E_PENDING)
    why = "the runtime refused the web view (" + hresultText(creation->result) + ")";
}

}  // namespace

void Destroy::operator()(Window* w) const {
  if (w->creation) {
    // A completion still under way finds nothing to fill.
    w->creation->abandoned = true;
    if (w->creation->env) w->creation->env->Release();
    if (w->creation->controller) {
      w->creation->controller->Close();
      w->creation->controller->Release();
    }
    w->creation->env = nullptr;
    w->creation->controller = nullptr;
  }
  if (w->view) w->view->Release();
  if (w->controller) {
    w->controller->Close();
    w->controller->Release();
  }
  if (w->env) w->env->Release();
  w->looping = false;
  if (w->hwnd && !w->destroyed) ::DestroyWindow(w->hwnd);
  if (w->comInit) ::CoUninitialize();
  delete w;
}

Handle create(const Options& o, std::string& why) {
  if (!win32::environmentEntry(why)) return nullptr;
  Handle w(new Window);
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return nullptr;
  w->comInit = true;
  if (!registerClass()) return nullptr;

  const int x = (::GetSystemMetrics(SM_CXSCREEN) - o.Width) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - o.Height) / 2;
  const std::wstring title = widen(o.Title);
  w->hwnd = ::CreateWindowExW(0, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, o.Width, o.Height,
                              nullptr, nullptr, ::GetModuleHandleW(nullptr), w.get());
  if (!w->hwnd) return nullptr;
  setIcon(w->hwnd, o.IconID);
  ::ShowWindow(w->hwnd, SW_SHOW);
  ::UpdateWindow(w->hwnd);
  ::SetFocus(w->hwnd);

  createWebView(*w, o.DataDir, why);
  if (!w->controller || w->destroyed) return nullptr;
  if (FAILED(w->controller->get_CoreWebView2(&w->view)) || !w->view) return nullptr;

  ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(w->view->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->Release();
  }
  fitWebView(*w);
  w->controller->put_IsVisible(TRUE);
  w->controller->MoveFocus(kMoveFocusProgrammatic);
  return w;
}

void prepare(Window& w, const Options& o) {
  const win32::User32& u = win32::user32();
  const uintptr_t strip =
      o.Fixed ? win32::wsCaption | win32::wsSysMenu | win32::wsThickFrame | win32::wsMaximizeBox
              : win32::wsCaption | win32::wsSysMenu;
  if (u.GetWindowLongPtrW && u.SetWindowLongPtrW) {
    const LONG_PTR style = u.GetWindowLongPtrW(w.hwnd, win32::gwlStyle);
    u.SetWindowLongPtrW(w.hwnd, win32::gwlStyle, style & ~static_cast<LONG_PTR>(strip));
  }
  if (u.GetSystemMetrics && u.SetWindowPos) {
    const int scrW = u.GetSystemMetrics(win32::smCxScreen);
    const int scrH = u.GetSystemMetrics(win32::smCyScreen);
    // Signed: a screen smaller than the window gives a negative position.
    const int x = (scrW - o.Width) / 2;
    const int y = (scrH - o.Height) / 2;
    u.SetWindowPos(w.hwnd, nullptr, x, y, o.Width, o.Height, win32::swpNoZOrder | win32::swpFrameChg);
  }
  if (!o.Fixed && o.MinW > 0 && o.MinH > 0) {
    w.minW = o.MinW;
    w.minH = o.MinH;
  }
}

void navigate(Window& w, const std::string& url) {
  if (w.view) w.view->Navigate(widen(url).c_str());
}

std::shared_ptr<controlImpl> controls(Window& w) { return std::make_shared<winControls>(w.hwnd); }

void terminate(Window& w) {
  dispatch(w.hwnd, [] { ::PostQuitMessage(0); });
}

void loop(Window& w) {
  if (w.destroyed) return;
  w.looping = true;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  w.looping = false;
}

}  // namespace host
}  // namespace tarn::window
