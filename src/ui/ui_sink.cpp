#include "ui/ui_sink.h"

#include "base/log.h"
#include "base/log_format.h"

namespace sd {

void headlessUI::dispatch(std::function<void()> fn) {
  if (fn) fn();
}

void headlessUI::eval(const std::string& script) {
  // Page calls carry the server's texts (quoted for the page); a huge one is cut in the log.
  logf("ui(headless): {}", cutText(script, kLogTextLimit * 4));
}

void headlessUI::terminate() {
  if (onTerminate_) onTerminate_();
}

}  // namespace sd
