#include "app/process_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/log_format.h"

namespace sd {
namespace {

constexpr const char* kFolderName = "SorvelDesk";

std::string processLogBase(const Lookup& env) {
  std::string base = lookupValue(env, "ProgramData");
  if (base.empty()) base = lookupValue(env, "TMPDIR");
  if (base.empty()) base = "/tmp";
  return base;
}

std::string userFolderName() {
  return std::string(kFolderName) + "-" + std::to_string(::geteuid());
}

// Opens the folder `name` inside `baseFd`, making it with `mode` when it is missing. A link
// is never followed, and the folder must be this user's and closed to writes by anyone else;
// -1 otherwise.
int openOwnFolder(int baseFd, const std::string& name, mode_t mode) {
  bool made = ::mkdirat(baseFd, name.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return -1;
  int fd = ::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return -1;
  }
  // The umask may have narrowed a folder made just now.
  if (made && (st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
  return fd;
}

// Opens the log file `name` in the folder `dirFd` for appending, creating it 0600. Only a
// regular file of this user is taken (a pipe or a device is refused, and O_NONBLOCK keeps a
// pipe without reader from blocking the open); one larger than the limit is emptied through
// the descriptor.
int openLogFile(int dirFd, const std::string& name) {
  int fd = ::openat(dirFd, name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  // The descriptor becomes the standard streams, which child processes share.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (st.st_size > kProcessLogLimit) {
    while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
    }
  }
  return fd;
}

}  // namespace

std::string processLogDir(const Lookup& env) {
  return (std::filesystem::path(processLogBase(env)) / kFolderName).string();
}

std::string processLogUserDir(const Lookup& env) {
  return (std::filesystem::path(processLogBase(env)) / userFolderName()).string();
}

int openProcessLog(const Lookup& env, const std::string& fileName, const std::string& label) {
  // The base folder comes from the environment and may well be reached through links.
  std::string base = processLogBase(env);
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) return -1;
  int fd = -1;
  const std::pair<std::string, mode_t> folders[] = {{kFolderName, 0755}, {userFolderName(), 0700}};
  for (const auto& [name, mode] : folders) {
    int dirFd = openOwnFolder(baseFd, name, mode);
    if (dirFd < 0) continue;
    fd = openLogFile(dirFd, fileName);
    ::close(dirFd);
    if (fd >= 0) break;
  }
  ::close(baseFd);
  if (fd < 0) return -1;
  std::string header =
      "\n==== " + label + " " + rfc3339Local(std::chrono::system_clock::now()) + " ====\n";
  ssize_t n = ::write(fd, header.data(), header.size());
  (void)n;
  return fd;
}

void setupProcessLog(const Lookup& env, const std::string& fileName, const std::string& label) {
  int fd = openProcessLog(env, fileName, label);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace sd
