#pragma once
// The window run: the loopback page server, the window with its bindings and the page, and
// the orderly end when the window closes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/error.h"
#include "ui/page_server.h"
#include "ui/webview.h"

namespace sd {

class App;

inline constexpr int kWindowWidth = 300;
inline constexpr int kChatWidth = 340;
inline constexpr int kChatHeight = 600;

// The window height: 190 (production) or 246 (development banner), +26 with the keep row,
// +68 with the consent rows, +34 with the diagnostic entry row.
int winH(const Endpoints& ep, bool rebootResumeGate, bool consentGate, bool diagProto);

// "SorvelDesk v1.0.0", or "SorvelDesk v1.0.0 — 開発版 [TAG] host" when Tag() is not empty.
std::string windowTitle(const Endpoints& ep);

// The start-up script: the platform attribute the page styles itself by.
std::string platformInitScript();

// What the page learns at start: the code to connect at once (from the resume preparation,
// else --code) and whether this process was started by an elevation hand-over.
struct WindowOptions {
  std::string startupCode;
  bool handoff = false;
};

// The facilities of the window run; tests replace them.
struct WindowDeps {
  std::function<Result<std::unique_ptr<PageServer>>()> startServer = [] {
    return startPageServer();
  };
  WebViewFactory create;  // default: newWebView
  std::vector<std::chrono::nanoseconds> delays = {std::chrono::seconds(1), std::chrono::seconds(2)};
  SleepFn sleep;  // default: sleep_for
};

// Runs the window until it is closed or terminated, then ends the session (shutdown with
// the quit message) and destroys the window. Returns normally also when the page server or
// the window cannot be started, after saying why.
void runWindow(App& app, const WindowOptions& opts, WindowDeps deps = {});

}  // namespace sd
