#pragma once
// Share sessions and pending consent stops. A share session is one run of the screen send
// loop; a consent stop is a withdrawal of share or control that waits for work in flight
// and then releases whatever keys and buttons the operator still holds. The operations
// that drive them belong to App (approveShare, revokeShare, beginConsentStop, ...).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/signal.h"

namespace sd {

// What a stop withdraws: 0 = control, 1 = share.
using stopScope = int;
inline constexpr stopScope kStopControl = 0;
inline constexpr stopScope kStopShare = 1;

// "share" for the share scope, "control" for every other value.
const char* stopScopeText(stopScope s);

// One run of the screen send loop.
class shareSession {
 public:
  // The run's context is a cancellable child of `parent` (of a fresh background context
  // when `parent` is null).
  shareSession(const ContextPtr& parent, uint64_t epoch);

  const uint64_t epoch;
  // Every write of the run uses it; cancelling it aborts a write in progress.
  const ContextPtr ctx;

  // Asks the loop to end at its next check.
  void requestStop() { stop_.close(); }
  // Stops the run and cancels its context, ending any write in progress.
  void abort();
  // Called by the send loop on every way out.
  void finish() { done_.close(); }

  bool stopped() const { return stop_.closed(); }
  bool isRunning() const { return !done_.closed(); }
  bool aborted() const { return aborted_.load(); }
  // True as soon as the run has finished; false when `timeout` passes first.
  bool waitDone(Clock::duration timeout) const { return done_.waitFor(timeout); }
  void waitDoneUnbounded() const { done_.wait(); }

 private:
  Signal stop_;
  Signal done_;
  std::atomic<bool> aborted_{false};
};

std::shared_ptr<shareSession> newShareSession(const ContextPtr& parent, uint64_t epoch);

// One pending stop. `claimed` is guarded by the application lock; the rest is fixed at
// creation, except `done`, which closes once the stop has completed.
class consentStop {
 public:
  consentStop(stopScope scope, uint64_t epoch, std::shared_ptr<shareSession> sess)
      : scope(scope), epoch(epoch), sess(std::move(sess)) {}

  const stopScope scope;
  // The share epoch when the stop began (for both scopes).
  const uint64_t epoch;
  // For a share stop: the run that must end first; may be null.
  const std::shared_ptr<shareSession> sess;
  // The release of pressed inputs has been taken by one caller (application lock).
  bool claimed = false;
  Signal done;

  // True at once when done; false at once for a timeout of 0 or less; else whether done
  // closes within the timeout.
  bool waitDone(Clock::duration timeout) const;
};

}  // namespace sd
