#pragma once
// The window on Linux: a GTK 3 window holding a WebKitGTK web view.

#include <memory>

#include "base/error.h"
#include "ui/webview.h"

namespace sd {

// Creates the window (developer tools off, no parent). Fails when there is no display or the
// browser engine cannot be created. Must be called on the process's main thread, which then
// is the user-interface thread.
Result<std::unique_ptr<WebView>> newWebView();

}  // namespace sd
