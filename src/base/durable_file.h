#pragma once
// Durable whole-file writes: a temporary file beside the target is written, flushed to
// stable storage, renamed over the target, and the folder is flushed too. A reader sees the
// old content or the new one, never a torn file.

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sd {

// Writes `data` to `path` with permissions `mode` (the folder must exist).
Status writeFileDurable(const std::string& path, std::string_view data, mode_t mode = 0600);

// Reads a whole regular file of at most `limit` bytes, without following a link at its
// name and without waiting on a pipe or device there (those are refused).
Result<std::string> readFileLimited(const std::string& path, size_t limit);

}  // namespace sd
