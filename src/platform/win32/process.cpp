#include "platform/process.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "platform/win32/environment.h"
#include "platform/win32/wide.h"

namespace tarn::platform {
namespace {

using win32::errorText;
using win32::narrow;
using win32::widen;

std::unexpected<Error> startFail(std::string_view program, DWORD err) {
  return fail("start " + quote(program) + ": " + errorText(err));
}

bool isFile(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool hasExtension(std::string_view name) {
  auto base = name.find_last_of("\\/:");
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && (base == std::string_view::npos || dot > base);
}

bool absoluteDir(std::wstring_view d) {
  return (d.size() >= 3 && d[1] == L':' && (d[2] == L'\\' || d[2] == L'/')) ||
         (d.size() >= 2 && d[0] == L'\\' && d[1] == L'\\');
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The command line names the program by the path that is started, so the
// child sees the same argv[0] that CreateProcessW was given.
std::wstring commandLine(const std::string& path, const Command& cmd) {
  return widen(windowsCommandLine(path, cmd.args));
}

}  // namespace

void forgetSecretVariables() {
  for (std::string_view name : secretVariables) {
    // Both copies: the C runtime's (getenv) and the process's block, which
    // is what a library's CreateProcess hands on.
    ::_putenv_s(std::string(name).c_str(), "");
    ::SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  }
}

Result<std::string> lookPath(std::string_view program) {
  std::string name(program);
  if (name.empty()) return fail("start \"\": no program given");
  if (name.find_first_of("\\/:") != std::string::npos) return name;

  std::vector<std::wstring> exts;
  if (hasExtension(name))
    exts.push_back(L"");
  else
    exts = {L".exe", L".com"};  // never a script through the command interpreter

  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n > 0) {
    n = ::GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(n);
  }
  std::wstring wname = widen(name);
  std::wstring_view dirs = path;
  while (!dirs.empty()) {
    auto sep = dirs.find(L';');
    std::wstring dir(dirs.substr(0, sep));
    dirs = sep == std::wstring_view::npos ? std::wstring_view() : dirs.substr(sep + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!absoluteDir(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const auto& ext : exts) {
      std::wstring full = dir + wname + ext;
      if (isFile(full)) return narrow(full);
    }
  }
  return fail("start " + quote(program) + ": executable file not found in PATH");
}

Status startDetached(const Command& cmd) {
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());
  std::wstring app = widen(*path);
  std::wstring line = commandLine(*path, cmd);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (cmd.hideWindow) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  // No handle of the launcher is inherited; the child gets its own standard
  // handles (none, for a program started from a window).
  std::wstring dir = widen(cmd.dir);
  std::wstring env = win32::childEnvironmentBlock(cmd.env);
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return startFail(cmd.program, ::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

Result<Output> runOutput(const Command& cmd, std::chrono::milliseconds limit) {
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());
  std::wstring app = widen(*path);
  std::wstring line = commandLine(*path, cmd);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &sa, 0)) return startFail(cmd.program, ::GetLastError());
  Handle readEnd(rd), writeEnd(wr);
  ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) return startFail(cmd.program, ::GetLastError());

  // Only these two handles are inherited, whatever other inheritable
  // handles the launcher's other threads hold at this moment.
  HANDLE inherit[2] = {writeEnd.get(), nul.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return startFail(cmd.program, ::GetLastError());
  }
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> attrGuard(
      attrs, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                   nullptr, nullptr)) {
    return startFail(cmd.program, ::GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring env = win32::childEnvironmentBlock(cmd.env);
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        env.data(), nullptr, &si.StartupInfo, &pi)) {
    return startFail(cmd.program, ::GetLastError());
  }
  Handle process(pi.hProcess);
  ::CloseHandle(pi.hThread);
  // Our copy of the write end must go, or the pipe never reports its end.
  writeEnd.reset();
  nul.reset();

  // The reader owns the read end and its buffer, so a reader left blocked
  // by a grandchild that still holds the pipe can be let go safely.
  struct Sink {
    Handle pipe;
    std::string out;
  };
  auto sink = std::make_shared<Sink>();
  sink->pipe = std::move(readEnd);
  std::thread reader([sink] {
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(sink->pipe.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
      size_t room = maxOutput - sink->out.size();
      sink->out.append(buf, std::min<size_t>(room, got));
    }
  });

  DWORD waited = ::WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
  if (waited != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    reader.detach();
    return fail(
        "run " + quote(cmd.program) + ": still running after " + std::to_string(limit.count()) + " ms",
        ErrKind::deadline);
  }
  reader.join();
  Output res;
  res.out = std::move(sink->out);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  res.exitCode = static_cast<int>(code);
  return res;
}

}  // namespace tarn::platform
