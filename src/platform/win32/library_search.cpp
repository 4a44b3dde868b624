// A program that first runs from a download folder must not load a DLL that
// someone dropped beside it. Windows looks for a DLL that is not one of its
// KnownDLLs in the program's own folder first, so the build imports every
// such DLL (CRYPT32, MSWSOCK, ncrypt, winhttp...) through delay-load
// libraries (cmake/Windows.cmake) and they are loaded here, on their first
// call, from the system folder alone. The process-wide default set to the
// system folder covers what the system DLLs load in turn and any later
// LoadLibrary.
#include <windows.h>

#include <delayimp.h>

#include "platform/platform.h"

namespace {

// The delay-load helper asks this hook before it loads a DLL; what it
// answers is used instead of its own LoadLibrary, which would search the
// program's folder while the process default is not set yet (a library's
// constructor can run before main).
FARPROC WINAPI loadFromSystemFolder(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(::LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

// Defined here, beside the function main calls, so the linker takes this
// hook rather than the runtime's empty one.
extern "C" PfnDliHook __pfnDliNotifyHook2 = loadFromSystemFolder;

namespace tarn::platform {

// The user folders are only those added on purpose (AddDllDirectory): the
// web-view runtime's own, once it is loaded by its full path, for the
// libraries it loads by name.
void loadLibrariesFromSystemOnly() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS);
}

}  // namespace tarn::platform
