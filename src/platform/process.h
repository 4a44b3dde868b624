// Starting other programs: the launcher starts them and lets them go (Steam,
// the browser), except for short queries whose output it reads ("reg query").
// Arguments always travel as a vector, never through a shell.
#pragma once
#include <array>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarn::platform {

struct Command {
  std::string program;            // a path, or a bare name searched on PATH
  std::vector<std::string> args;  // the arguments after the program name
  // Windows: start without a console window and with SW_HIDE. Leave it off
  // for programs that open windows of their own: "rundll32" hands its show
  // state on to the browser it starts.
  bool hideWindow = false;
  std::string dir;  // working directory of the started program; empty: the launcher's
  // Variables set for this program alone, on top of the environment it gets
  // (below): how a secret reaches another copy of the launcher, which keeps
  // it out of the command line any local user can read.
  std::vector<std::pair<std::string, std::string>> env;
};

// The full path that starting program would use: program itself when it
// names a path, else the first executable match on PATH (on Windows trying
// ".exe" and ".com" when the name has no extension). Relative PATH entries
// are skipped so a program is never picked up from the working directory.
Result<std::string> lookPath(std::string_view program);

// Variables that carry the launcher's secrets: the relay token and the
// pre-shared key. The launcher reads them itself; no program it starts
// (Steam, the game, the browser, another copy of the launcher) inherits them.
inline constexpr std::array<std::string_view, 2> secretVariables = {"TARN_TOKEN", "TARN_PSK"};

// Whether an environment entry ("NAME=value") sets one of secretVariables.
// Windows compares names without regard to case, as its own lookup does.
inline bool secretEntry(std::string_view entry, bool ignoreCase) {
  auto eq = entry.find('=', entry.empty() ? 0 : 1);  // "=C:=C:\x": a name may start with "="
  std::string_view name = entry.substr(0, eq);
  for (std::string_view secret : secretVariables) {
    if (name.size() != secret.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char a = name[i], b = secret[i];
      if (ignoreCase) {
        a = static_cast<char>(std::toupper(static_cast<unsigned char>(a)));
        b = static_cast<char>(std::toupper(static_cast<unsigned char>(b)));
      }
      same = a == b;
    }
    if (same) return true;
  }
  return false;
}

// Removes secretVariables from this process's own environment, for the
// programs that libraries start by themselves (the web view's helper
// processes). Call once the launcher has read them, while no other thread
// can be reading the environment.
void forgetSecretVariables();

// Every program is started with the launcher's environment minus
// secretVariables, plus cmd.env, and the launcher's working directory (or
// cmd.dir).

// Starts the program with standard input and output on the null device, and
// returns as soon as the process exists. Nothing waits for it; on POSIX it is reaped in
// the background, so it never lingers as a zombie. The only error is a
// failure to start it.
Status startDetached(const Command& cmd);

struct Output {
  int exitCode = 0;
  std::string out;  // standard output, at most maxOutput bytes
};
inline constexpr std::size_t maxOutput = 1 << 20;

// Runs the program to its end with standard output captured (standard
// input and error on the null device, window hidden on Windows). A program
// still running after limit is killed and the result is an error of kind
// deadline. A non-zero exit status is not an error: see exitCode.
Result<Output> runOutput(const Command& cmd, std::chrono::milliseconds limit);

// --- Windows command lines (pure; used by the Windows side, tested everywhere)

// One argument as CommandLineToArgvW reads it back: an argument that is
// empty or holds a space, tab or double quote is enclosed in double quotes,
// with embedded quotes and the backslashes before them escaped.
inline std::string windowsQuoteArg(std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string_view::npos) return std::string(a);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count double only in front of a quote (here the embedded
    // one, at the end the closing one).
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    out += c;
    slashes = 0;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

inline std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = windowsQuoteArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += windowsQuoteArg(a);
  }
  return line;
}

}  // namespace tarn::platform
