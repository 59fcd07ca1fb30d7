#pragma once
// Durable files of the recording: folders made 0700 component by component, and the folder
// flush that makes a rename inside it survive a power loss. The key store, the uploader and
// the recorder call SyncDir through a function value of their own, so a test can make it
// fail.
//
// Thread contract: free functions without shared state.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sd::durable {

// Opens the folder read-only and flushes it to stable storage.
// "durable: open dir %q: %w", "durable: fsync dir %q: %w", "durable: close dir %q: %w".
Status SyncDir(const std::string& dir);
using SyncDirFunc = std::function<Status(const std::string& dir)>;

// SyncDir for a caller that reports under its own prefix in place of "durable":
// "<prefix>: open dir %q: %w", "<prefix>: fsync dir %q: %w", "<prefix>: close dir %q: %w".
Status SyncDirAs(std::string_view prefix, const std::string& dir);

// Creates `dir` and every missing parent with permissions 0700 (existing parents are left
// as they are). The folder itself must then be a real folder (not a link) of this user that
// nobody else may write to. Errors are "<what>: ..." texts without the prefix of a caller.
Status makePrivateDir(const std::string& dir);

}  // namespace sd::durable
