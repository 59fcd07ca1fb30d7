#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace sd::testing {

Xvfb::Xvfb(int width, int height, std::string extraArgs)
    : width_(width), height_(height), extra_(std::move(extraArgs)) {
  // A number of its own, away from the low numbers other servers pick (the lowest free one):
  // chosen from the process id and a counter, tried until a free one starts. The server
  // refuses a number already in use.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 20; ++attempt) {
    unsigned n = 200 + (static_cast<unsigned>(getpid()) * 31 + counter++ * 7919) % 30000;
    if (start(static_cast<int>(n))) return;
  }
  start(-1);
}

Xvfb::~Xvfb() {
  kill();
  releaseLock();
}

bool Xvfb::start(int displayNumber) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = {"Xvfb"};
  if (displayNumber >= 0) args.push_back(":" + std::to_string(displayNumber));
  args.insert(args.end(),
              {"-screen", "0", std::to_string(width_) + "x" + std::to_string(height_) + "x24",
               "-nolisten", "tcp", "-noreset", "-displayfd", std::to_string(fds[1])});
  std::istringstream extra(extra_);
  for (std::string a; extra >> a;) args.push_back(a);

  pid_t pid = fork();
  if (pid == 0) {
    fcntl(fds[1], F_SETFD, 0);  // the write end stays open in the server
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return false;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 100) > 0) {
      char c;
      ssize_t n = read(fds[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      number.push_back(c);
    }
  }
  close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  pid_ = pid;
  display_ = ":" + number;
  return true;
}

void Xvfb::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // Xvfb leaves its lock file and socket behind when killed. While this server is down its
  // display number stays taken, so that a server of a parallel test (which picks the lowest
  // free number) cannot appear in its place: the lock is rewritten in this process's name
  // and the server's abstract socket name is bound (without listening, so a client that
  // tries to connect is refused at once). restart() gives both back.
  if (!display_.empty()) {
    std::string n = display_.substr(1);
    holdFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (holdFd_ >= 0) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string name = "/tmp/.X11-unix/X" + n;
      std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
      auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (bind(holdFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(holdFd_);
        holdFd_ = -1;
      }
    }
    unlink(("/tmp/.X11-unix/X" + n).c_str());
    std::string lock = "/tmp/.X" + n + "-lock";
    unlink(lock.c_str());
    int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd >= 0) {
      char text[16];
      int len = snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
      ssize_t written = write(fd, text, static_cast<size_t>(len));
      (void)written;
      close(fd);
      heldLock_ = lock;
    }
  }
}

void Xvfb::releaseLock() {
  if (holdFd_ >= 0) {
    close(holdFd_);
    holdFd_ = -1;
  }
  if (heldLock_.empty()) return;
  unlink(heldLock_.c_str());
  heldLock_.clear();
}

bool Xvfb::restart() {
  kill();
  releaseLock();
  int n = display_.empty() ? -1 : std::atoi(display_.c_str() + 1);
  return start(n);
}

int Xvfb::run(const std::string& command) const {
  std::string cmd = "DISPLAY=" + display_ + " " + command;
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace sd::testing
