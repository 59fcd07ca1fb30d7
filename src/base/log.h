#pragma once
// Console output: whole lines, safe from many threads. Standard output and standard error
// are written with one write(2) per line, so a redirected process log never interleaves
// partial lines.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace sd {

void logLine(std::string_view line);     // standard output
void logErrLine(std::string_view line);  // standard error

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void logErrf(fmt::format_string<Args...> f, Args&&... args) {
  logErrLine(fmt::format(f, std::forward<Args>(args)...));
}

// Test hook: when set, stdout lines go to this function instead of file descriptor 1.
using LogCapture = void (*)(std::string_view line);
void setLogCapture(LogCapture capture);

}  // namespace sd
