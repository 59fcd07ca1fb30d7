/*
 * Sends each log line to standard output or standard error as one newline-terminated buffer, or
 * hands standard output lines to the capture function if one is set.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace sd {
namespace {

std::mutex g_logMu;
std::atomic<LogCapture> g_capture{nullptr};

void writeAll(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // Held across the whole loop, so a line finished in several writes is not split by another
  // thread. Both streams share this lock.
  std::lock_guard lk(g_logMu);
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // console gone: nothing sensible to do with a log line
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view line) {
  // Loaded once, so the pointer tested is the one called even if the hook changes meanwhile. The
  // hook runs without the lock and may be entered by several threads at once.
  if (auto cap = g_capture.load()) {
    cap(line);
    return;
  }
  writeAll(STDOUT_FILENO, line);
}

void logErrLine(std::string_view line) {
  writeAll(STDERR_FILENO, line);
}

void setLogCapture(LogCapture capture) {
  g_capture.store(capture);
}

}  // namespace sd
