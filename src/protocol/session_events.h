#pragma once
// What a session tells whoever shows it: the connection, the send loop and the consent gate
// report their events here, and the user interface turns them into page calls. No code
// below the user interface knows the page.
//
// Thread contract: called from any thread (the connection driver, the send run, the
// window's bindings); implementations return at once and never block on the caller.

#include <string_view>

namespace sd {

// The consent panel's state as the customer sees it.
struct ConsentView {
  bool share = false;
  bool control = false;
  bool shareStopPending = false;
  bool anyStopPending = false;
  bool attached = false;
};

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // A failure or a refusal, as a key of the page's error table ("error.offline", ...).
  virtual void error(std::string_view key) = 0;
  // The server admitted the session (the page shows it connected) ...
  virtual void connected() = 0;
  // ... and gave this client its id; `transferURL` is the chat and file-transfer endpoint.
  virtual void joined(std::string_view id, std::string_view code, std::string_view transferURL) = 0;
  virtual void disconnected() = 0;
  virtual void reconnecting() = 0;
  // The codec the send loop now uses (shown in development builds only).
  virtual void codecChosen(std::string_view name) = 0;
  // The consent panel changed; `consentGate` gives its first state, with whether the
  // gate is on at all.
  virtual void consentChanged(const ConsentView& v) = 0;
  virtual void consentGate(bool enabled, const ConsentView& v) = 0;
};

}  // namespace sd
