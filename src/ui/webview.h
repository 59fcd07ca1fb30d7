#pragma once
// The native window with a web view that shows the page, as the program needs it. The GTK +
// WebKitGTK implementation is in webview_gtk; tests use their own.
//
// Thread contract: the window and its bindings live on the main thread, which runs the
// event loop; other threads reach the page only through the ui sink (dispatch and eval).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace sd {

enum class SizeHint {
  none,   // freely resizable
  fixed,  // not resizable
};

// Settles the page's promise: a value resolves it with that JSON value, an error rejects it
// with the error's text. Callable from any thread, once.
using BindingReply = std::function<void(Result<nlohmann::json>)>;
// A binding receives the page's arguments as a JSON array. It runs on the user-interface
// thread and may answer later (from a task) through the reply.
using BindingFn = std::function<void(const nlohmann::json& args, BindingReply reply)>;

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setSize(int width, int height, SizeHint hint) = 0;
  // Defines the global script function `name` on the page's window object: calling it
  // returns a promise settled by `fn`'s reply.
  virtual void bind(const std::string& name, BindingFn fn) = 0;
  // A script that runs at the start of every page load, before the page's own scripts.
  virtual void init(const std::string& script) = 0;
  // Loads the URL. Its origin becomes the only one the view may ever show.
  virtual void navigate(const std::string& url) = 0;
  // Runs the event loop until terminate or the user closes the window.
  virtual void run() = 0;
  // Queues `fn` onto the user-interface thread; callable from any thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  // Runs a script in the page, without a result; user-interface thread only.
  virtual void eval(const std::string& script) = 0;
  // Ends the event loop; callable from any thread.
  virtual void terminate() = 0;
  // Lets the page's secure connections to `hostAndPort` accept the certificate that server
  // presents, when it verifies against the CA file `caFile` (the SSL_CERT_FILE the rest of
  // the program honours). Blocks for one TLS handshake of at most a few seconds.
  virtual Status trustServerCertificate(const std::string& hostAndPort, const std::string& caFile) {
    (void)hostAndPort;
    (void)caFile;
    return {};
  }
};

using WebViewFactory = std::function<Result<std::unique_ptr<WebView>>()>;
using SleepFn = std::function<void(std::chrono::nanoseconds)>;

// Creates the window, retrying after each delay of `delays` with a console line; returns
// the window or the last error.
Result<std::unique_ptr<WebView>> createWebViewWithRetry(
    const WebViewFactory& create, const std::vector<std::chrono::nanoseconds>& delays,
    const SleepFn& sleep);

}  // namespace sd
