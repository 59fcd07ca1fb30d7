// The name a file offered in the chat is saved under: from any suggested name, a plain
// non-empty, non-hidden file name of valid UTF-8 without separators or control characters,
// short enough for the file system, that does not change when cleaned again; and the unique
// path in a folder is a new file directly in that folder which can be created.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ui/download_name.h"

namespace {

using sd::fuzz::printable;

const std::string& folder() {
  static const std::string dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/sd-fuzz-download-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    static std::string cleanup = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(cleanup, ec);
    });
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view suggested(reinterpret_cast<const char*>(data), size);
  std::string name = sd::safeDownloadName(suggested);
  const std::string shown = printable(suggested) + " -> " + printable(name);
  SD_CHECK(!name.empty(), "the name is not empty", shown);
  SD_CHECK(name != "." && name != "..", "the name is no folder reference", shown);
  SD_CHECK(name.front() != '.', "the name is not hidden", shown);
  SD_CHECK(name.find_first_of("/\\") == std::string::npos, "the name has no path separator", shown);
  for (unsigned char c : name) {
    SD_CHECK(c >= 0x20 && c != 0x7F, "the name has no control character", shown);
  }
  SD_CHECK(sd::fuzz::validUtf8(name), "the name is valid UTF-8", shown);
  SD_CHECK(sd::safeDownloadName(name) == name, "a clean name stays as it is", shown);
  SD_CHECK(name.size() <= NAME_MAX, "the name fits the file system's name limit", shown);

  // Twice in the same folder: the first path is the plain name, the second a numbered one
  // once the first exists; both are files directly in the folder.
  const std::string& dir = folder();
  std::string first = sd::uniqueDownloadPath(dir, name);
  SD_CHECK(first == dir + "/" + name, "a free name is used as it is", shown);
  int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  SD_CHECK(fd >= 0, "the file can be created", shown);
  ::close(fd);
  std::string second = sd::uniqueDownloadPath(dir, name);
  SD_CHECK(second != first && second.starts_with(dir + "/") &&
               second.find('/', dir.size() + 1) == std::string::npos,
           "a taken name gives another file in the same folder", printable(second));
  SD_CHECK(::access(second.c_str(), F_OK) != 0, "the other name is free", printable(second));
  ::unlink(first.c_str());
  return 0;
}
