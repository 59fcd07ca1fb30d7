/*
 * Passes calls on to the window while holding the lock shared, then tests the closed flag again
 * when the queued work runs.
 */
#include "ui/webview_ui.h"

#include <mutex>

namespace sd {

void webviewUI::markClosed() {
  std::unique_lock lk(windowMu_);
  closed_->store(true);
}

void webviewUI::dispatch(std::function<void()> fn) {
  std::shared_lock lk(windowMu_);
  if (closed_->load()) return;
  w_->dispatch([closed = closed_, fn = std::move(fn)] {
    // Closing may happen between queuing and running, so the first check is not enough.
    if (!closed->load() && fn) fn();
  });
}

void webviewUI::eval(const std::string& script) {
  std::shared_lock lk(windowMu_);
  if (closed_->load()) return;
  WebView* w = w_;
  w_->dispatch([closed = closed_, w, script] {
    if (!closed->load()) w->eval(script);
  });
}

void webviewUI::terminate() {
  std::shared_lock lk(windowMu_);
  if (closed_->load()) return;
  w_->terminate();
}

}  // namespace sd
