// The process-wide logger: one line per call, prefixed with the local date and
// time ("2006/01/02 15:04:05 "), a line feed added when the message has none.
// Safe to call from any thread.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarn {

// Sends all further lines to f (standard error until set). The logger does not
// close a file it is given; the caller keeps it open for the process's life.
void setLogOutput(std::FILE* f);

void logLine(std::string_view msg);

// The last lines written are also kept in memory, for the diagnostics
// panel: at most this many, the oldest pushed out first.
inline constexpr std::size_t kLogTailLines = 50;

// Copies of the kept lines, oldest first, without their line feeds. They
// are as written: whoever shows them removes what must not be seen.
std::vector<std::string> logTail();

// Writes the line and ends the process at once with status 1, running no
// clean-up.
[[noreturn]] void fatalLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
[[noreturn]] void fatalf(fmt::format_string<A...> f, A&&... args) {
  fatalLine(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace tarn
