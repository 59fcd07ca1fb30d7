/*
 * Creates a private folder and flushes a folder to disk; a failed system call comes back as an
 * error text with the quoted path and the errno message. makePrivateDir walks the path from the
 * top down and then checks owner and mode of the final folder only. SyncDirAs does the flush, and
 * SyncDir just supplies the prefix.
 */
#include "notary/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/durable_file.h"
#include "base/log_format.h"

namespace sd::durable {

Status SyncDirAs(std::string_view prefix, const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("{}: open dir {}: {}", prefix, goQuote(dir), std::strerror(errno)));
  }
  if (fsyncRetry(fd) != 0) {
    // Saved first, because close may overwrite errno before the text is built.
    int err = errno;
    ::close(fd);
    return fail(fmt::format("{}: fsync dir {}: {}", prefix, goQuote(dir), std::strerror(err)));
  }
  if (::close(fd) != 0) {
    return fail(fmt::format("{}: close dir {}: {}", prefix, goQuote(dir), std::strerror(errno)));
  }
  return {};
}

Status SyncDir(const std::string& dir) {
  return SyncDirAs("durable", dir);
}

Status makePrivateDir(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path p = fs::path(dir).lexically_normal();
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part.empty() || part == "/") continue;
    // EEXIST also covers a plain file of that name; for the last component the S_ISDIR test below
    // catches it.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("mkdir {}: {}", goQuote(cur.string()), std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return fail(fmt::format("stat {}: {}", goQuote(p.string()), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", goQuote(p.string())));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} belongs to another user", goQuote(p.string())));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("{} is writable by others (mode {:04o})", goQuote(p.string()),
                            st.st_mode & 07777));
  }
  return {};
}

}  // namespace sd::durable
