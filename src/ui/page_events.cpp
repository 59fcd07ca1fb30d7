#include "ui/page_events.h"

#include "ui/page_calls.h"

namespace sd {

pageEvents::pageEvents(std::function<std::shared_ptr<uiSink>()> sink) : sink_(std::move(sink)) {}

void pageEvents::run(const std::string& script) const {
  if (auto u = sink_()) u->eval(script);
}

void pageEvents::error(std::string_view key) {
  run(page::showError(key));
}

void pageEvents::connected() {
  run(page::showConnected());
}

void pageEvents::joined(std::string_view id, std::string_view code, std::string_view transferURL) {
  run(page::initFt(id, code, transferURL));
}

void pageEvents::disconnected() {
  run(page::showDisconnected());
}

void pageEvents::reconnecting() {
  run(page::showReconnecting());
}

void pageEvents::codecChosen(std::string_view name) {
  auto u = sink_();
  // Only a real window shows the codec; the console would just repeat it.
  if (u && u->present()) u->eval(page::setActiveCodec(name));
}

void pageEvents::consentChanged(const consentView& v) {
  run(page::applyConsentState(v.share, v.control, v.shareStopPending, v.anyStopPending,
                              v.attached));
}

void pageEvents::consentGate(bool enabled, const consentView& v) {
  auto u = sink_();
  if (!u) return;
  // Queued behind the page's loading, so the page has its functions when it runs.
  std::string script = page::applyConsentGate(enabled, v.share, v.control, v.shareStopPending,
                                              v.anyStopPending, v.attached);
  u->dispatch([u, script] { u->eval(script); });
}

}  // namespace sd
