#pragma once
// Where a file offered by the page for download is saved. The name comes from the other
// party of the chat, so it is reduced to a plain file name that cannot leave the folder.

#include <string>
#include <string_view>

namespace sd {

// The last path component of `suggested` with control characters removed; names that are
// empty, "." or ".." become "received_file". A leading dot is dropped so nothing is hidden.
std::string safeDownloadName(std::string_view suggested);

// `dir`/`name`, or `dir`/"stem (n).ext" with the first n from 1 that names no existing file.
std::string uniqueDownloadPath(const std::string& dir, const std::string& name);

// The user's download folder (XDG), else the home folder, else the temporary folder.
std::string downloadFolder();

}  // namespace sd
