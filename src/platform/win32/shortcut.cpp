// Shell links through the shell's ShellLink object, called straight through
// its interface tables. COM comes from ole32.dll, loaded from the system
// folder the first time a link is made, so a launcher that never makes one
// never loads it.
#include "platform/win32/wide.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/desktop.h"

namespace tarn::platform {
namespace {

// The shell's published identifiers.
const GUID clsidShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID iidIShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID iidIPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Interface table slots, in the interfaces' published order.
enum : int {
  slotQueryInterface = 0,
  slotRelease = 2,
  slotSetDescription = 7,       // IShellLinkW
  slotSetWorkingDirectory = 9,  // IShellLinkW
  slotSetPath = 20,             // IShellLinkW
  slotSave = 6,                 // IPersistFile
};

constexpr uint32_t rpcChangedMode = 0x80010106;  // RPC_E_CHANGED_MODE
constexpr uintptr_t coinitApartment = 2;
constexpr uintptr_t clsctxInprocServer = 1;
constexpr int vtblEntries = 24;

// A COM interface pointer as the program sees it: a table of function
// addresses, of which only the slots above are ever called.
struct comObj {
  void* const (*vtbl)[vtblEntries];
};

using CoInitializeExFn = HRESULT(WINAPI*)(void*, DWORD);
using CoUninitializeFn = void(WINAPI*)();
using CoCreateInstanceFn = HRESULT(WINAPI*)(const GUID&, void*, DWORD, const GUID&, void**);

struct Ole32 {
  CoInitializeExFn procCoInitializeEx = nullptr;
  CoUninitializeFn procCoUninitialize = nullptr;
  CoCreateInstanceFn procCoCreateInst = nullptr;
  std::string error;  // why they could not be loaded
};

const Ole32& ole32() {
  static Ole32 o;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE dll = ::LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      o.error = "load ole32.dll: " + win32::errorText(::GetLastError());
      return;
    }
    auto proc = [&](const char* name) {
      FARPROC p = ::GetProcAddress(dll, name);
      if (!p && o.error.empty())
        o.error = std::string("ole32.dll: ") + name + ": " + win32::errorText(::GetLastError());
      return p;
    };
    o.procCoInitializeEx =
        reinterpret_cast<CoInitializeExFn>(reinterpret_cast<void*>(proc("CoInitializeEx")));
    o.procCoUninitialize =
        reinterpret_cast<CoUninitializeFn>(reinterpret_cast<void*>(proc("CoUninitialize")));
    o.procCoCreateInst =
        reinterpret_cast<CoCreateInstanceFn>(reinterpret_cast<void*>(proc("CoCreateInstance")));
  });
  return o;
}

// Calls slot idx of o's table with o and args; the raw result, an HRESULT
// for every slot whose result is looked at (Release's count is not).
template <class... A>
uintptr_t comCall(comObj* o, int idx, A... args) {
  static_assert(((sizeof(A) <= sizeof(uintptr_t)) && ...), "COM arguments are pointer-sized");
  if (idx < 0 || idx >= vtblEntries) return static_cast<uint32_t>(E_INVALIDARG);
  using Fn = HRESULT(STDMETHODCALLTYPE*)(comObj*, std::conditional_t<true, uintptr_t, A>...);
  auto fn = reinterpret_cast<Fn>((*o->vtbl)[idx]);
  // HRESULT is 32 bits wide; the upper half of the register is not part of it.
  return static_cast<uint32_t>(fn(o, (uintptr_t)args...));
}

// "0x" and lower-case hexadecimal digits without leading zeros.
std::string hex(uintptr_t v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[v % 16]);
    v /= 16;
  } while (v != 0);
  return "0x" + digits;
}

// NUL-terminated UTF-16; a text holding a NUL cannot be passed on.
Result<std::wstring> utf16(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return fail("invalid argument");
  return win32::widen(s);
}

// Clean-ups run on every way out, last registered first.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> f) { fns_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace

Status createShellLink(const std::string& lnkPath, const std::string& target, const std::string& workDir,
                       const std::string& desc) {
  const Ole32& com = ole32();
  if (!com.error.empty()) return fail(com.error);
  Cleanups cleanups;

  auto hr = static_cast<uint32_t>(com.procCoInitializeEx(nullptr, coinitApartment));
  if (hr == 0 || hr == 1) {
    cleanups.add([&com] { com.procCoUninitialize(); });
  } else if (hr != rpcChangedMode) {
    return fail("CoInitializeEx: " + hex(hr));
  }

  comObj* link = nullptr;
  hr = static_cast<uint32_t>(com.procCoCreateInst(clsidShellLink, nullptr, clsctxInprocServer, iidIShellLinkW,
                                                  reinterpret_cast<void**>(&link)));
  if (hr != 0 || !link) return fail("CoCreateInstance(ShellLink): " + hex(hr));
  cleanups.add([link] { comCall(link, slotRelease); });

  auto wtarget = utf16(target);
  if (!wtarget) return fail(wtarget.error());
  auto wdir = utf16(workDir);
  if (!wdir) return fail(wdir.error());
  auto wdesc = utf16(desc);
  if (!wdesc) return fail(wdesc.error());

  if (uintptr_t r = comCall(link, slotSetPath, wtarget->c_str()); r != 0)
    return fail("IShellLinkW.SetPath: " + hex(r));
  if (uintptr_t r = comCall(link, slotSetWorkingDirectory, wdir->c_str()); r != 0)
    return fail("IShellLinkW.SetWorkingDirectory: " + hex(r));
  if (uintptr_t r = comCall(link, slotSetDescription, wdesc->c_str()); r != 0)
    return fail("IShellLinkW.SetDescription: " + hex(r));

  comObj* pf = nullptr;
  if (uintptr_t r = comCall(link, slotQueryInterface, &iidIPersistFile, &pf); r != 0 || !pf)
    return fail("QueryInterface(IPersistFile): " + hex(r));
  cleanups.add([pf] { comCall(pf, slotRelease); });

  auto wlnk = utf16(lnkPath);
  if (!wlnk) return fail(wlnk.error());
  if (uintptr_t r = comCall(pf, slotSave, wlnk->c_str(), uintptr_t{1}); r != 0)
    return fail("IPersistFile.Save: " + hex(r));
  return {};
}

}  // namespace tarn::platform
