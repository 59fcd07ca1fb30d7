#pragma once
// The desktop the App runs on, as one factory: it makes the capture source, the input
// injection, the clipboard, the idle-sleep blocker and the H.264 encoders, and opens URLs. NewApp
// asks its configuration's platform for each piece once and keeps what it got for the process; the
// rest of the program reaches the desktop's facilities only through the App. X11Platform is
// the desktop of this build; tests pass a platform of their own.
//
// Thread contract: NewApp calls the make* functions on the thread that builds the App;
// openURL may be called from any thread.

#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "control/clipboard.h"
#include "control/input.h"
#include "platform/sleep_blocker.h"
#include "screen/send_loop.h"
#include "screen/source.h"

namespace sd {

class TaskRunner;

class Platform {
 public:
  virtual ~Platform() = default;

  // The capture source of the display that `env` names.
  virtual std::unique_ptr<capture::Source> makeCapture(const Lookup& env,
                                                       const capture::Options& opts) = 0;
  // The input injection into the desktop session that `env` names.
  virtual std::shared_ptr<Input> makeInput(const Lookup& env) = 0;
  // The clipboard of the desktop session that `env` names.
  virtual std::shared_ptr<Clipboard> makeClipboard(const Lookup& env) = 0;
  // The idle-sleep blocker; a disabled one holds nothing.
  virtual std::unique_ptr<Blocker> makeSleepBlocker(bool enabled) = 0;
  // What makes the H.264 encoders; empty when no encoder opens on this machine.
  virtual H264Factory makeH264() = 0;
  // Starts the system's URL opener with `url` as its one argument; does not wait.
  virtual void openURL(const std::string& url) = 0;
};

// The X11 desktop: capture and XTest input on the env's DISPLAY, the clipboard through its
// command-line tools (control/clipboard.h), the blocker on the session bus's screen saver,
// libavcodec's encoders (VA-API, else libx264; probed once) and xdg-open for URLs.
class X11Platform : public Platform {
 public:
  X11Platform();
  ~X11Platform() override;
  X11Platform(const X11Platform&) = delete;
  X11Platform& operator=(const X11Platform&) = delete;

  std::unique_ptr<capture::Source> makeCapture(const Lookup& env,
                                               const capture::Options& opts) override;
  std::shared_ptr<Input> makeInput(const Lookup& env) override;
  std::shared_ptr<Clipboard> makeClipboard(const Lookup& env) override;
  std::unique_ptr<Blocker> makeSleepBlocker(bool enabled) override;
  H264Factory makeH264() override;
  // Runs xdg-open on a worker of its own, which waits for it so that no zombie remains; a
  // few openers may wait behind the one running, more are dropped (and logged).
  void openURL(const std::string& url) override;

 private:
  std::mutex openerMu_;
  std::unique_ptr<TaskRunner> opener_;  // guarded by openerMu_; made at the first URL
};

}  // namespace sd
