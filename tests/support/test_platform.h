#pragma once
// The platform an App gets in tests: the X11 capture and input of the display the test's
// environment names (its own Xvfb), and in place of the desktop session's services a
// clipboard kept in memory, a sleep blocker that reaches no session bus and a URL opener
// that only records. A test binds the App to its own input or clipboard by setting `input`
// or `clipboard` before NewApp.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform_factory.h"

namespace sd::testing {

// A clipboard in memory: get returns what was set last, nothing before the first set.
class MemoryClipboard : public Clipboard {
 public:
  void set(const std::string& text) override {
    std::lock_guard lk(mu_);
    writes_.push_back(text);
    text_ = text;
  }
  std::optional<std::string> get() override {
    std::lock_guard lk(mu_);
    ++reads_;
    return text_;
  }
  // Every text set, in order.
  std::vector<std::string> writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  int reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
  std::vector<std::string> writes_;
  int reads_ = 0;
};

class TestPlatform : public X11Platform {
 public:
  // What makeInput returns; none: X11 input on the environment's DISPLAY.
  std::shared_ptr<Input> input;
  // What makeClipboard returns.
  std::shared_ptr<Clipboard> clipboard = std::make_shared<MemoryClipboard>();
  // Whether makeH264 gives this machine's encoders; by default none, so H.264 is offered
  // only where a test puts its own factory in.
  bool realH264 = false;
  // Called with each URL to open, after it was recorded; may be empty.
  std::function<void(const std::string&)> onOpenURL;

  std::shared_ptr<Input> makeInput(const Lookup& env) override {
    return input ? input : X11Platform::makeInput(env);
  }
  std::shared_ptr<Clipboard> makeClipboard(const Lookup&) override { return clipboard; }
  // A blocker whose inhibition is a number handed out here.
  std::unique_ptr<Blocker> makeSleepBlocker(bool enabled) override {
    return std::make_unique<Blocker>(
        enabled, [] { return Result<uint32_t>(1u); }, [](uint32_t) {});
  }
  H264Factory makeH264() override { return realH264 ? X11Platform::makeH264() : H264Factory{}; }
  void openURL(const std::string& url) override {
    {
      std::lock_guard lk(mu_);
      opened_.push_back(url);
    }
    if (onOpenURL) onOpenURL(url);
  }
  // The URLs asked to be opened, in order.
  std::vector<std::string> opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace sd::testing
