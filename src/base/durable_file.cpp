/*
 * Replaces whole files durably and reads files back under a size cap. The write path fills and
 * syncs a temporary name before the rename, so a crash cannot leave the target's name pointing at
 * data that never reached the disk, then syncs the folder so that the rename itself survives.
 * Failures become Error values built from errno, which is why errno is captured before any cleanup
 * call that could overwrite it.
 */
#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

namespace sd {
namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write only shortens the view: if 4096 of 10000 bytes went out, the next pass offers
    // the remaining 5904.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool writeAll(int fd, std::span<const uint8_t> data) {
  return writeAll(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

int fsyncRetry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Status writeFileDurable(const std::string& path, std::string_view data, mode_t mode) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  std::string tmp =
      (dir / fmt::format(".{}.tmp-{:08x}", target.filename().string(), rd())).string();
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  // O_EXCL makes a name collision an error instead of writing into someone else's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open", tmp, errno));
  // Takes errno by value, since close and unlink may change it before the message is built. Use it
  // only while fd is open.
  auto cleanup = [&](int err, std::string_view what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sysError(what, tmp, err));
  };
  // open filters the mode through the umask; fchmod sets exactly the requested bits.
  if (::fchmod(fd, mode) != 0) return cleanup(errno, "chmod");
  if (!writeAll(fd, data)) return cleanup(errno, "write");
  if (fsyncRetry(fd) != 0) return cleanup(errno, "fsync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", path, err));
  }
  // From here on the new content is already in place, so an error means only that its durability
  // is not confirmed, not that the old file is still there.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(sysError("open", dir.string(), errno));
  int rc = fsyncRetry(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(sysError("fsync", dir.string(), err));
  return {};
}

Result<std::string> readFileLimited(const std::string& path, size_t limit) {
  // No link is followed and no writer waited for, should a pipe stand in the file's place.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  // The argument, including any errno text, is evaluated before the call, so the close here cannot
  // disturb it.
  auto done = [fd](auto result) {
    ::close(fd);
    return result;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return done(fail(sysError("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return done(fail(fmt::format("read {}: not a regular file", path)));
  auto tooLarge = [&] { return fail(fmt::format("read {}: larger than {} bytes", path, limit)); };
  // Refuses early by the reported size; a file of exactly `limit` bytes passes. The check in the
  // loop still counts what is really read.
  if (static_cast<uint64_t>(st.st_size) > limit) return done(tooLarge());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done(fail(sysError("read", path, errno)));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > limit) return done(tooLarge());
    out.append(buf, static_cast<size_t>(n));
  }
  return done(Result<std::string>(std::move(out)));
}

}  // namespace sd
