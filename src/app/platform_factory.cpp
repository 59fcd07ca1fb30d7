#include "app/platform_factory.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/task_runner.h"
#include "control/x11_input.h"
#include "screen/vt_encoder.h"
#include "screen/x11_capture.h"

extern char** environ;

namespace sd {

namespace {

// URL openers that may wait behind the one running.
constexpr size_t kOpenerQueue = 4;

// Starts `program arg` and waits for it, so that no zombie remains.
void spawnAndReap(const std::string& program, const std::string& arg) {
  pid_t pid = 0;
  const char* argv[] = {program.c_str(), arg.c_str(), nullptr};
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) {
    logf("{} の起動に失敗: {}", program, std::strerror(rc));
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

X11Platform::X11Platform() = default;

X11Platform::~X11Platform() = default;

std::unique_ptr<capture::Source> X11Platform::makeCapture(const Lookup& env,
                                                          const capture::Options& opts) {
  return capture::New(lookupValue(env, "DISPLAY"), opts);
}

std::shared_ptr<Input> X11Platform::makeInput(const Lookup& env) {
  return std::make_shared<Input>(std::make_shared<X11InputBackend>("", env));
}

std::shared_ptr<Clipboard> X11Platform::makeClipboard(const Lookup& env) {
  return std::make_shared<SystemClipboard>(env);
}

H264Factory X11Platform::makeH264() {
  if (!encoder::h264Probe().available) return {};
  return [](int w, int h, int bitsPerSecond) { return encoder::newVTEncoder(w, h, bitsPerSecond); };
}

std::unique_ptr<Blocker> X11Platform::makeSleepBlocker(bool enabled) {
  return newSleepBlocker(enabled);
}

void X11Platform::openURL(const std::string& url) {
  bool queued;
  {
    std::lock_guard lk(openerMu_);
    if (!opener_) opener_ = std::make_unique<TaskRunner>("sd-open", kOpenerQueue);
    queued = opener_->post([url] { spawnAndReap("xdg-open", url); });
  }
  if (!queued) logf("{} の起動に失敗: {}", "xdg-open", "too many pending");
}

}  // namespace sd
