#include "platform/win32/wide.h"

#include "platform/desktop.h"

namespace tarn::platform {
namespace {

std::unexpected<Error> regFail(LSTATUS code) { return fail(win32::errorText(static_cast<DWORD>(code))); }

HKEY key(void* h) { return static_cast<HKEY>(h); }

}  // namespace

Result<RegKey> RegKey::create(const std::string& subkey) {
  HKEY h = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, win32::widen(subkey).c_str(), 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return RegKey(h);
}

Result<RegKey> RegKey::open(const std::string& subkey) {
  HKEY h = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, win32::widen(subkey).c_str(), 0, KEY_ALL_ACCESS, &h);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return RegKey(h);
}

RegKey::~RegKey() {
  if (h_) ::RegCloseKey(key(h_));
}

Status RegKey::setString(const std::string& name, const std::string& value) {
  std::wstring v = win32::widen(value);
  LSTATUS rc = ::RegSetValueExW(key(h_), win32::widen(name).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(v.c_str()),
                                static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return {};
}

Status RegKey::setDword(const std::string& name, uint32_t value) {
  DWORD v = value;
  LSTATUS rc = ::RegSetValueExW(key(h_), win32::widen(name).c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&v), sizeof v);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return {};
}

Result<std::string> RegKey::getString(const std::string& name) const {
  std::wstring wname = win32::widen(name);
  DWORD type = 0, size = 0;
  LSTATUS rc = ::RegQueryValueExW(key(h_), wname.c_str(), nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return fail("registry value " + name + " is not text");
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  rc = ::RegQueryValueExW(key(h_), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return win32::narrow(buf);
}

Result<uint32_t> RegKey::getDword(const std::string& name) const {
  DWORD type = 0, v = 0, size = sizeof v;
  LSTATUS rc = ::RegQueryValueExW(key(h_), win32::widen(name).c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(&v), &size);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  if (type != REG_DWORD) return fail("registry value " + name + " is not a number");
  return v;
}

Status deleteRegKey(const std::string& subkey) {
  LSTATUS rc = ::RegDeleteKeyW(HKEY_CURRENT_USER, win32::widen(subkey).c_str());
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return {};
}

}  // namespace tarn::platform
