#pragma once
// Where a file offered by the page for download is saved. The name comes from the other
// party of the chat, so it is reduced to a plain file name that cannot leave the folder and
// shows as what it is.

#include <string>
#include <string_view>

#include "base/error.h"

namespace sd {

// The last path component of `suggested`, as valid UTF-8, without control characters
// (Unicode Cc), format characters (Cf: the bidirectional overrides and isolates that make
// "x\u202Efdp.sh" show as "xhs.pdf", zero-width characters) and line or paragraph
// separators. A leading dot is dropped so nothing is hidden; names left empty (also "." and
// "..") become "received_file". A name longer than kMaxDownloadName bytes keeps its
// extension (up to kMaxExtension bytes with the dot) and as much of its start as fits, cut
// between characters; the limit leaves room for the " (n)" of uniqueDownloadPath within the
// file system's 255 bytes.
inline constexpr size_t kMaxDownloadName = 240;
inline constexpr size_t kMaxExtension = 32;
std::string safeDownloadName(std::string_view suggested);

// `dir`/`name`, or `dir`/"stem (n).ext" with the first n from 1 that names no existing file.
std::string uniqueDownloadPath(const std::string& dir, const std::string& name);

// The folders a download may go to, as the desktop reports them (empty when unknown).
struct DownloadPlaces {
  std::string downloads;   // the XDG download folder
  std::string home;        // the home folder
  std::string runtimeDir;  // XDG_RUNTIME_DIR
  std::string tmpDir;      // the temporary folder
};

// The download folder when it exists, else the home folder when it exists and belongs to
// this user, else privateDownloadFolder. Never the shared temporary folder itself.
Result<std::string> downloadFolderIn(const DownloadPlaces& places);

// A folder only this user can enter: "sorveldesk-downloads" in the runtime folder when that
// is set, else "sorveldesk-downloads-UID" in the temporary folder. It is created with mode
// 0700 when missing; an existing one must be a real directory (not a symbolic link) owned
// by this user with no access for others, else the result is an error. The runtime folder
// itself must pass the same check to be used.
Result<std::string> privateDownloadFolder(const std::string& runtimeDir, const std::string& tmpDir);

// downloadFolderIn with this process's places.
Result<std::string> downloadFolder();

}  // namespace sd
