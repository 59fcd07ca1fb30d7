#include "ui/ui_sink.h"

#include "base/log.h"

namespace sd {

void headlessUI::dispatch(std::function<void()> fn) {
  if (fn) fn();
}

void headlessUI::eval(const std::string& script) {
  logf("ui(headless): {}", script);
}

void headlessUI::terminate() {
  if (onTerminate_) onTerminate_();
}

}  // namespace sd
