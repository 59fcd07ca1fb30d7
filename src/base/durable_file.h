#pragma once
// Durable whole-file writes: a temporary file beside the target is written, flushed to
// stable storage, renamed over the target, and the folder is flushed too. A reader sees the
// old content or the new one, never a torn file.

#include <sys/types.h>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sd {

// Writes all of `data` to `fd`, going on after interrupts and short writes. On failure it
// returns false with errno left as the failed write set it.
bool writeAll(int fd, std::string_view data);
bool writeAll(int fd, std::span<const uint8_t> data);

// fsync that goes on after an interrupt; returns fsync's result, errno set on failure.
int fsyncRetry(int fd);

// Writes `data` to `path` with permissions `mode` (the folder must exist).
Status writeFileDurable(const std::string& path, std::string_view data, mode_t mode = 0600);

// Reads a whole regular file of at most `limit` bytes, without following a link at its
// name and without waiting on a pipe or device there (those are refused).
Result<std::string> readFileLimited(const std::string& path, size_t limit);

}  // namespace sd
