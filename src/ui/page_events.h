#pragma once
// The session's events as page calls: each event becomes one script of the page (see
// page_calls.h), run in whatever user interface is current.

#include <functional>
#include <memory>

#include "protocol/session_events.h"
#include "ui/ui_sink.h"

namespace sd {

class PageEvents : public SessionEvents {
 public:
  // `sink` gives the current user interface (none: the event is dropped).
  explicit PageEvents(std::function<std::shared_ptr<uiSink>()> sink);

  void error(std::string_view key) override;
  void connected() override;
  void joined(std::string_view id, std::string_view code, std::string_view transferURL) override;
  void disconnected() override;
  void reconnecting() override;
  void codecChosen(std::string_view name) override;
  void consentChanged(const ConsentView& v) override;
  void consentGate(bool enabled, const ConsentView& v) override;

 private:
  void run(const std::string& script) const;
  std::function<std::shared_ptr<uiSink>()> sink_;
};

}  // namespace sd
