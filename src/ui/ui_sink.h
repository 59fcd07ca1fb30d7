#pragma once
// The user-interface sink every component writes to: the window or the console.

#include <functional>
#include <mutex>
#include <string>

namespace sd {

class uiSink {
 public:
  virtual ~uiSink() = default;
  // Runs `fn` on the user-interface thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  // Runs a script in the page, without a result.
  virtual void eval(const std::string& script) = 0;
  // A real window is shown.
  virtual bool present() const = 0;
  // Ends the user interface (the window's event loop, or the headless wait).
  virtual void terminate() = 0;
};

// The console sink: scripts are printed, functions run at once on the caller's thread.
class headlessUI : public uiSink {
 public:
  headlessUI() = default;
  explicit headlessUI(std::function<void()> onTerminate) : onTerminate_(std::move(onTerminate)) {}

  void dispatch(std::function<void()> fn) override;
  void eval(const std::string& script) override;
  bool present() const override { return false; }
  void terminate() override;

 private:
  std::function<void()> onTerminate_;
};

}  // namespace sd
