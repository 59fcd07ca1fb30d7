/*
 * Creates share runs with a cancellable context each, ends them by force, and waits for stops.
 */
#include "consent/consent_stop.h"

namespace sd {

const char* stopScopeText(stopScope s) {
  return s == kStopShare ? "share" : "control";
}

shareSession::shareSession(const ContextPtr& parent, uint64_t epoch)
    : epoch(epoch), ctx(Context::withCancel(parent ? parent : Context::background())) {}

void shareSession::abort() {
  // Both flags are set before the cancel, so a loop woken by its failing write already sees
  // stopped() and aborted().
  requestStop();
  aborted_.store(true);
  ctx->cancel();
}

std::shared_ptr<shareSession> newShareSession(const ContextPtr& parent, uint64_t epoch) {
  return std::make_shared<shareSession>(parent, epoch);
}

bool consentStop::waitDone(Clock::duration timeout) const {
  if (done.closed()) return true;
  if (timeout <= Clock::duration::zero()) return false;
  return done.waitFor(timeout);
}

}  // namespace sd
