#include "app/process_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/log_format.h"

namespace sd {

std::string processLogDir(const Lookup& env) {
  std::string base = lookupValue(env, "ProgramData");
  if (base.empty()) base = lookupValue(env, "TMPDIR");
  if (base.empty()) base = "/tmp";
  return (std::filesystem::path(base) / "SorvelDesk").string();
}

int openProcessLog(const Lookup& env, const std::string& fileName, const std::string& label) {
  namespace fs = std::filesystem;
  fs::path dir = processLogDir(env);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return -1;
  ::chmod(dir.c_str(), 0755);
  fs::path file = dir / fileName;

  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > kProcessLogLimit) {
    while (::truncate(file.c_str(), 0) != 0 && errno == EINTR) {
    }
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
