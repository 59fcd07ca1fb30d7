/*
 * Keeps the share and control grants behind one mutex, counts the work running under them and
 * tells when that work has drained. The begin methods check the grant and raise a count in one
 * locked step; releasing the bracket lowers it and signals quiesce_. Denying does not wait for
 * running work, so a caller that needs it finished denies first and then waits. Approvals raise an
 * epoch that tells one grant from the next.
 */
#include "consent/consent_state.h"

namespace sd {

consentState::consentState(ConsentOptions opts)
    : requireAttach_(opts.requireAttach),
      approveHold_(opts.approveHold),
      now_(std::move(opts.now)) {}

// The quiesce waits read Clock::now directly, so a supplied clock affects the approval hold but
// not their time-outs.
Clock::time_point consentState::nowLocked() const {
  return now_ ? now_() : Clock::now();
}

bool consentState::shareAllowed() {
  std::lock_guard lk(mu_);
  return share_;
}

std::pair<bool, bool> consentState::snapshot() {
  std::lock_guard lk(mu_);
  return {share_, share_ && control_};
}

uint64_t consentState::epoch() {
  std::lock_guard lk(mu_);
  return shareEpoch_;
}

bool consentState::epochMatches(uint64_t e) {
  std::lock_guard lk(mu_);
  // Denying leaves the epoch as it is, so the number alone would still match after a denial.
  return share_ && e == shareEpoch_;
}

bool consentState::controlEpochMatches(uint64_t e) {
  std::lock_guard lk(mu_);
  return share_ && control_ && e == controlEpoch_;
}

bool consentState::isAttached() {
  std::lock_guard lk(mu_);
  return requireAttach_ ? attached_ : true;
}

std::string consentState::approveBlocked() {
  std::lock_guard lk(mu_);
  return approveBlockedLocked();
}

std::string consentState::approveBlockedLocked() const {
  if (requireAttach_ && !attached_) return kBlockNotAttached;
  // With a hold of 2 s, input 1.5 s ago blocks and input exactly 2 s ago does not; a zero hold
  // turns the check off.
  if (approveHold_ > Clock::duration::zero() && lastRemoteInput_ &&
      nowLocked() - *lastRemoteInput_ < approveHold_) {
    return kBlockRecentInput;
  }
  return {};
}

void ConsentBracket::release() {
  // Clearing gate_ first makes a second release do nothing, so the count is not lowered twice.
  consentState* g = std::exchange(gate_, nullptr);
  if (!g) return;
  switch (kind_) {
    case Kind::send:
      g->endSend();
      break;
    case Kind::input:
      g->endInput();
      break;
    case Kind::controlSend:
      g->endControlSend();
      break;
  }
}

ConsentBracket consentState::beginSend() {
  std::lock_guard lk(mu_);
  if (!share_) return {};
  ++sendInFlight_;
  return {this, ConsentBracket::Kind::send, 0};
}

void consentState::endSend() {
  {
    std::lock_guard lk(mu_);
    if (sendInFlight_ > 0) --sendInFlight_;
  }
  quiesce_.put();
}

ConsentBracket consentState::beginInput() {
  std::lock_guard lk(mu_);
  if (!share_ || !control_) return {};
  ++inputInFlight_;
  return {this, ConsentBracket::Kind::input, controlEpoch_};
}

void consentState::endInput() {
  {
    std::lock_guard lk(mu_);
    if (inputInFlight_ > 0) --inputInFlight_;
    // The hold runs from the end of the input, not from its start.
    lastRemoteInput_ = nowLocked();
  }
  quiesce_.put();
}

ConsentBracket consentState::beginControlSend() {
  std::lock_guard lk(mu_);
  if (!share_ || !control_) return {};
  // Shares the input count, so waiting for inputs also covers these sends; unlike endInput,
  // endControlSend does not restart the approval hold.
  ++inputInFlight_;
  return {this, ConsentBracket::Kind::controlSend, controlEpoch_};
}

void consentState::endControlSend() {
  {
    std::lock_guard lk(mu_);
    if (inputInFlight_ > 0) --inputInFlight_;
  }
  quiesce_.put();
}

void consentState::noteMouseDown(MouseButton b) {
  std::lock_guard lk(mu_);
  mouseDown_.insert(b);
}

void consentState::noteMouseUp(MouseButton b) {
  std::lock_guard lk(mu_);
  mouseDown_.erase(b);
}

void consentState::noteKeyDown(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lk(mu_);
  keysDown_.insert(name);
}

void consentState::noteKeyUp(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lk(mu_);
  keysDown_.erase(name);
}

PressedInputs consentState::takePressed() {
  // Copying and clearing under one lock hands each recorded press to one caller only.
  std::lock_guard lk(mu_);
  PressedInputs p;
  p.buttons.assign(mouseDown_.begin(), mouseDown_.end());
  p.names.assign(keysDown_.begin(), keysDown_.end());
  mouseDown_.clear();
  keysDown_.clear();
  return p;
}

void consentState::noteRemoteRelease() {
  std::lock_guard lk(mu_);
  lastRemoteInput_ = nowLocked();
}

std::optional<uint64_t> consentState::approveShare() {
  std::lock_guard lk(mu_);
  if (share_ || !approveBlockedLocked().empty()) return std::nullopt;
  share_ = true;
  ++shareEpoch_;
  return shareEpoch_;
}

bool consentState::approveControl() {
  std::lock_guard lk(mu_);
  if (!share_ || control_ || !approveBlockedLocked().empty()) return false;
  control_ = true;
  ++controlEpoch_;
  return true;
}

void consentState::denyShare() {
  std::lock_guard lk(mu_);
  share_ = false;
  // Control goes with sharing, so a later approveShare does not bring it back without a new
  // approveControl.
  control_ = false;
}

void consentState::denyControl() {
  std::lock_guard lk(mu_);
  control_ = false;
}

void consentState::setAttached(bool v) {
  std::lock_guard lk(mu_);
  attached_ = v;
}

bool consentState::busy(bool sends, bool inputs) {
  std::lock_guard lk(mu_);
  return (sends && sendInFlight_ > 0) || (inputs && inputInFlight_ > 0);
}

bool consentState::waitQuiesce(Clock::duration timeout, bool sends, bool inputs) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a zero timeout still succeeds when nothing is running.
    if (!busy(sends, inputs)) return true;
    if (Clock::now() >= deadline) return false;
    // The short wait makes each waiter read the counts again even if another took the signal; the
    // deadline can be overrun by about one poll.
    quiesce_.waitFor(kQuiescePoll);
  }
}

// Has no deadline: a bracket that is never released keeps the caller here.
void consentState::waitQuiesceUnbounded(bool sends, bool inputs) {
  while (busy(sends, inputs)) quiesce_.waitFor(kQuiescePoll);
}

}  // namespace sd
