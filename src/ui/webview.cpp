/*
 * Calls the window factory until it succeeds or the delays run out.
 */
#include "ui/webview.h"

#include "base/log.h"
#include "base/log_format.h"

namespace sd {

Result<std::unique_ptr<WebView>> createWebViewWithRetry(
    const WebViewFactory& create, const std::vector<std::chrono::nanoseconds>& delays,
    const SleepFn& sleep) {
  for (size_t attempt = 0;; ++attempt) {
    auto w = create();
    // A null window counts as a failure, so it is retried too.
    if (w && !*w) w = fail("webview: no window was created");
    if (w) {
      if (attempt > 0) logf("webview: {} 回目の試行で初期化に成功しました", attempt + 1);
      return w;
    }
    // Two delays give three attempts; the last failure returns without sleeping.
    if (attempt >= delays.size()) return w;
    logf("webview: 初期化に失敗しました（{}）。{} 後に再試行します", w.error().message(),
         goDuration(delays[attempt]));
    sleep(delays[attempt]);
  }
}

}  // namespace sd
