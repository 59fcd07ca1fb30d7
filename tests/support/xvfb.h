#pragma once
// Starts a private Xvfb server for a test and stops it again, on a display number of its own
// that stays reserved while the server is killed, so parallel tests never collide.

#include <sys/types.h>
#include <string>

namespace sd::testing {

class Xvfb {
 public:
  // Starts "Xvfb -screen 0 WxHx24"; extra arguments are passed on (for example "+extension").
  explicit Xvfb(int width = 1920, int height = 1080, std::string extraArgs = "");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0; }
  // ":N"
  const std::string& display() const { return display_; }
  // Kills the server (SIGKILL) and waits for it; its display number stays reserved.
  void kill();
  // Starts the server again on the same display number.
  bool restart();
  // Runs a shell command with DISPLAY set to this server; returns its exit status.
  int run(const std::string& command) const;

 private:
  bool start(int displayNumber);
  void releaseLock();
  int width_, height_;
  std::string extra_;
  std::string display_;
  pid_t pid_ = -1;
  // While the server is down: its lock file, kept in this process's name, and its abstract
  // socket name.
  std::string heldLock_;
  int holdFd_ = -1;
};

}  // namespace sd::testing
