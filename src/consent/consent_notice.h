#pragma once
// Consent notices: the operator learns every change of the consent state as a small JSON
// notice on the control channel. One notifier belongs to one connection; a task of its
// own writes the notices, so a slow connection never blocks whoever changed the state.
// Only the newest unwritten notice is kept: a burst of changes becomes one or two
// messages carrying the latest state, and the operator treats a higher "seq" as newer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

namespace sd {

// WebSocket message kinds.
enum class WsMessageKind { text = 1, binary = 2 };

// Where notices are written; the control-channel connection provides it.
class consentNoticeWriter {
 public:
  virtual ~consentNoticeWriter() = default;
  virtual Status Write(const ContextPtr& ctx, WsMessageKind kind, std::string_view data) = 0;
};

// {"type":"Response","consent":{"v":1,"client_id":...,"seq":...,"state":...}}
std::string encodeConsentNotice(const std::string& clientId, uint64_t seq, std::string_view state);

// "stopping", "waiting-approval", "sharing" or "controlling".
const char* consentNoticeState(bool anyStopPending, bool share, bool control);

// The state a notice reports now (see consentNoticeState), or null while the gate is off.
// Called with the notifier's lock held: whatever lock it takes comes after that one.
using ConsentStateFunc = std::function<const char*()>;

class consentNotifier {
 public:
  // Starts the writer task. A null `ctx` means a fresh background context.
  consentNotifier(ConsentStateFunc state, ContextPtr ctx,
                  std::shared_ptr<consentNoticeWriter> writer);
  // Stops the notifier and joins its writer task.
  ~consentNotifier();
  consentNotifier(const consentNotifier&) = delete;
  consentNotifier& operator=(const consentNotifier&) = delete;

  // Stores the client id and publishes the current state.
  void bind(const std::string& clientId);
  // Builds the current notice and hands it to the writer task; nothing before bind or
  // after stop.
  void publish();
  // Nothing more is published; an unwritten notice is dropped.
  void stop();

 private:
  void run();

  const ConsentStateFunc state_;
  const ContextPtr ctx_;
  const std::shared_ptr<consentNoticeWriter> writer_;
  std::mutex mu_;
  std::string clientID_;
  uint64_t seq_ = 0;
  std::optional<std::string> pending_;
  bool stopped_ = false;
  // Shared with the context's done callback, which may run after this object is gone.
  const std::shared_ptr<WakeQueue> wake_;
  Signal done_;
  uint64_t ctxCallback_ = 0;
  std::thread thread_;
};

std::shared_ptr<consentNotifier> newConsentNotifier(ConsentStateFunc state, ContextPtr ctx,
                                                    std::shared_ptr<consentNoticeWriter> writer);

}  // namespace sd
