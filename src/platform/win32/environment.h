// The environment block for CreateProcessW: the launcher's own environment
// without the secret variables (platform/process.h). Internal to the Windows
// side; every process start passes it with CREATE_UNICODE_ENVIRONMENT.
#pragma once
#include "platform/win32/wide.h"

#include <string>

#include "platform/process.h"

namespace tarn::platform::win32 {

// "NAME=value\0...\0\0" in the system's order (already sorted, as the block
// must be). Entries of drive folders ("=C:=C:\x") stay.
inline std::wstring childEnvironmentBlock() {
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  if (env != nullptr) {
    for (const wchar_t* e = env; *e != L'\0';) {
      std::wstring_view entry(e);
      if (!secretEntry(narrow(entry), true)) {
        block.append(entry);
        block.push_back(L'\0');
      }
      e += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(env);
  }
  // An empty block still needs its two terminating characters.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace tarn::platform::win32
