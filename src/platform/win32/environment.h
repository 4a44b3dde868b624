// The environment block for CreateProcessW: the launcher's own environment
// without the secret variables (platform/process.h). Internal to the Windows
// side; every process start passes it with CREATE_UNICODE_ENVIRONMENT.
#pragma once
#include "platform/win32/wide.h"

#include <algorithm>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tarn::platform::win32 {

// "NAME=value\0...\0\0" in the system's order (sorted by name without
// regard to case, as the block must be), then extra's variables put in
// their places, replacing any of the same name. Entries of drive folders
// ("=C:=C:\x") stay.
inline std::wstring childEnvironmentBlock(
    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  auto upper = [](std::wstring_view s) {
    std::wstring u(s);
    for (auto& c : u) c = static_cast<wchar_t>(::towupper(c));
    return u;
  };
  // Name of an entry: up to the first "=" after its first character.
  auto nameOf = [](std::wstring_view e) { return e.substr(0, e.find(L'=', e.empty() ? 0 : 1)); };
  std::vector<std::wstring> entries;
  wchar_t* env = ::GetEnvironmentStringsW();
  if (env != nullptr) {
    for (const wchar_t* e = env; *e != L'\0';) {
      std::wstring_view entry(e);
      if (!secretEntry(narrow(entry), true)) entries.emplace_back(entry);
      e += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : extra) {
    std::wstring wname = widen(name);
    std::erase_if(entries, [&](const std::wstring& e) { return upper(nameOf(e)) == upper(wname); });
    entries.push_back(wname + L"=" + widen(value));
  }
  if (!extra.empty()) {
    std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
      return upper(nameOf(a)) < upper(nameOf(b));
    });
  }
  std::wstring block;
  for (const auto& e : entries) {
    block.append(e);
    block.push_back(L'\0');
  }
  // An empty block still needs its two terminating characters.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace tarn::platform::win32
