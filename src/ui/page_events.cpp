#include "ui/page_events.h"

#include "ui/page_calls.h"

namespace sd {

PageEvents::PageEvents(std::function<std::shared_ptr<uiSink>()> sink) : sink_(std::move(sink)) {}

void PageEvents::run(const std::string& script) const {
  if (auto u = sink_()) u->eval(script);
}

void PageEvents::error(std::string_view key) {
  run(page::showError(key));
}

void PageEvents::connected() {
  run(page::showConnected());
}

void PageEvents::joined(std::string_view id, std::string_view code, std::string_view transferURL) {
  run(page::initFt(id, code, transferURL));
}

void PageEvents::disconnected() {
  run(page::showDisconnected());
}

void PageEvents::reconnecting() {
  run(page::showReconnecting());
}

void PageEvents::codecChosen(std::string_view name) {
  auto u = sink_();
  // Only a real window shows the codec; the console would just repeat it.
  if (u && u->present()) u->eval(page::setActiveCodec(name));
}

void PageEvents::consentChanged(const ConsentView& v) {
  run(page::applyConsentState(v.share, v.control, v.shareStopPending, v.anyStopPending,
                              v.attached));
}

void PageEvents::consentGate(bool enabled, const ConsentView& v) {
  auto u = sink_();
  if (!u) return;
  // Queued behind the page's loading, so the page has its functions when it runs.
  std::string script = page::applyConsentGate(enabled, v.share, v.control, v.shareStopPending,
                                              v.anyStopPending, v.attached);
  u->dispatch([u, script] { u->eval(script); });
}

}  // namespace sd
