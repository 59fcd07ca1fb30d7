/*
 * Runs the application window from its creation to its teardown on the calling thread. The page
 * server starts first, then the window is created with retries, sized from the active gates, bound
 * to the App and pointed at the local page; the call then blocks in the event loop. Once the loop
 * returns, the App is shut down and the binding tasks are joined before the window is destroyed. A
 * failure of the server or the window is logged and ends the call before the App is given a UI.
 */
#include "app/window_run.h"

#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bindings.h"
#include "base/log.h"
#include "base/log_format.h"
#include "ui/webview_gtk.h"
#include "ui/webview_ui.h"

namespace sd {

namespace {

constexpr const char* kFatalMessage =
    "画面の初期化に失敗しました。\n\nWebView2 ランタイムが利用できない可能性があります。\n"
    "時間をおいて起動し直すか、Microsoft Edge WebView2 ランタイムの\nインストール状態をご確認"
    "ください。";

}  // namespace

int winH(const Endpoints& ep, bool rebootResumeGate, bool consentGate, bool diagProto) {
  // The base height plus the room each active gate needs: a non-production window with the consent
  // gate and the number prototype gets 246 + 68 + 34 = 348.
  int h = ep.IsProduction() ? 190 : 246;
  if (rebootResumeGate) h += 26;
  if (consentGate) h += 68;
  if (diagProto) h += 34;
  return h;
}

std::string windowTitle(const Endpoints& ep) {
  std::string tag = ep.Tag();
  if (tag.empty()) return titleString();
  return fmt::format("{} — 開発版 [{}] {}", titleString(), tag, ep.Host);
}

std::string platformInitScript() {
  // The doubled braces are fmt escapes for single ones in the script; only the quoted '{}' is
  // filled in.
  return fmt::format(
      "document.addEventListener('DOMContentLoaded', function() {{ "
      "document.documentElement.dataset.platform = '{}'; }});",
      "linux");
}

void runWindow(App& app, const WindowOptions& opts, WindowDeps deps) {
  // Creation and sleep have defaults so that callers may replace them; startServer has none and
  // must be set.
  if (!deps.create) deps.create = newWebView;
  if (!deps.sleep) deps.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };

  // The page is served before the window exists: without it the window has nothing to show.
  auto server = deps.startServer();
  if (!server) {
    logf("webview: ページを配信する待ち受けを開けませんでした: {}", server.error().message());
    logErrf("fatal: {}: {}", titleString(), "ページを配信できないため画面を表示できません。");
    return;
  }
  // The port is taken from the running server, and the page address below is built from it.
  int port = (*server)->port();

  auto window = createWebViewWithRetry(deps.create, deps.delays, deps.sleep);
  if (!window) {
    logf("webview: 初期化を諦めました: {}", window.error().message());
    logErrf("fatal: {}: {}", titleString(), kFatalMessage);
    return;
  }
  WebView& w = **window;

  // The UI object is shared with the App but holds a plain pointer to the window, which is why it
  // is marked closed before the window goes.
  auto ui = std::make_shared<webviewUI>(&w);
  app.setUI(ui);

  Lines lines;
  bool diag = readDiagNumberProto(app.env(), lines);
  for (const auto& l : lines) logLine(l);
  // The App may have no consent object; that counts as gate off.
  bool consentGate = app.consent && app.consent->gateOn();
  int h = winH(app.ep, app.rebootResumeOn, consentGate, diag);

  w.setTitle(windowTitle(app.ep));
  w.setSize(kWindowWidth, h, SizeHint::fixed);

  BindingTasks tasks;
  installBindings(
      app, w, ui,
      BindingSetup{
          .winH = h, .diagProto = diag, .startupCode = opts.startupCode, .handoff = opts.handoff},
      tasks);
  // A CA file named for the program's own TLS (local and test services) covers the page's
  // chat socket to the same host too.
  if (auto ca = lookupValue(app.env(), "SSL_CERT_FILE"); !ca.empty()) {
    // A certificate that can't be applied is only logged, and the window still opens.
    if (auto st = w.trustServerCertificate(app.ep.Host, ca); !st) {
      logLine(st.error().message());
    }
  }
  // Must come before navigate, so that the script is in place when the page loads and its
  // DOMContentLoaded handler can still fire.
  w.init(platformInitScript());
  w.navigate(fmt::format("http://127.0.0.1:{}/static/index.html", port));
  w.run();

  // The event loop has returned: nothing may reach the window any more.
  ui->markClosed();
  app.disableRebootSurvive();
  app.shutdown(true);
  tasks.joinAll();
  // Last of all, because the bindings and their tasks were given this window; joinAll has to
  // return first.
  window->reset();
}

}  // namespace sd
