#include "app/platform_factory.h"

#include "base/log.h"
#include "base/subprocess.h"
#include "base/task_runner.h"
#include "control/x11_input.h"
#include "screen/vt_encoder.h"
#include "screen/x11_capture.h"

namespace sd {

namespace {

// URL openers that may wait behind the one running.
constexpr size_t kOpenerQueue = 4;

// Runs `program arg` and waits for it, so that no zombie remains. It may run as long as the
// browser it starts, so there is no time limit; it gets none of this process's descriptors
// but its standard error.
void spawnAndReap(const std::string& program, const std::string& arg) {
  ProcessOptions opts;
  opts.inheritStderr = true;
  opts.timeout = std::nullopt;
  auto res = runProcess({program, arg}, opts);
  if (!res) logf("{} の起動に失敗: {}", program, res.error());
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
