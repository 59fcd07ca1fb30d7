#pragma once
// The page's bindings (page → application), installed on the window in their fixed order.

#include <functional>
#include <memory>
#include <string>

#include "base/signal.h"
#include "ui/ui_sink.h"
#include "ui/webview.h"

namespace sd {

class App;

// Tasks started by bindings (version check, elevation attempt, revocations), each on a
// thread named "sd-binding". Ended ones are joined as new ones start; the rest when this
// object ends, which the window run does after shutdown, before the App goes.
class BindingTasks {
 public:
  ~BindingTasks() { joinAll(); }
  void start(std::function<void()> fn) { group_.go("sd-binding", std::move(fn)); }
  void joinAll() { group_.wait(); }

 private:
  TaskGroup group_;
};

struct BindingSetup {
  int winH = 0;
  bool diagProto = false;
  std::string startupCode;  // resume code, else --code
  bool handoff = false;     // --elevated
};

// Binds every go… function of the page on `w`, in order. `ui` is the window's sink.
void installBindings(App& app, WebView& w, std::shared_ptr<uiSink> ui, const BindingSetup& setup,
                     BindingTasks& tasks);

}  // namespace sd
