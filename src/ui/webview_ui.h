#pragma once
// The window's user-interface sink. Every task outside the user-interface thread reaches the
// page through it; once the window's event loop has returned (`closed`), every late call is
// dropped so nothing touches a window that is being destroyed.

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "ui/ui_sink.h"
#include "ui/webview.h"

namespace sd {

class webviewUI : public uiSink {
 public:
  // `w` must outlive every call made before markClosed.
  explicit webviewUI(WebView* w) : w_(w) {}

  void dispatch(std::function<void()> fn) override;
  void eval(const std::string& script) override;
  bool present() const override { return true; }
  void terminate() override;

  // Set by the start-up thread as soon as the event loop has returned.
  void markClosed();
  bool closed() const { return closed_->load(); }

 private:
  WebView* w_;
  // Held shared while a call reaches the window, exclusively by markClosed: after markClosed
  // returns no call touches the window any more.
  std::shared_mutex windowMu_;
  // Shared with queued functions, which may outlive this sink.
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace sd
