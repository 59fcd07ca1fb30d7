// The customer's approvals and revocations and the stop protocol that makes a withdrawal
// safe: new frames and input stop at once (the gate refuses them), work already under way
// may finish, the operator's pressed keys and buttons are released exactly once, and only
// then may the customer approve that scope again.

#include <chrono>

#include "app/app.h"
#include "base/log.h"

namespace sd {

namespace {

using namespace std::chrono_literals;

// Bounds one waiting step, not a whole operation: prepareConsentForNewConnection can use it four
// times in a row, about 12 s.
constexpr auto kStopTimeout = 3s;

// Lets successive waits share one budget: if the first uses 2 s of 3 s, the next gets 1 s. A
// deadline already passed gives zero, never a negative wait.
Clock::duration timeLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

}  // namespace

// The caller must hold mu. A pending share stop blocks both scopes, a pending control stop blocks
// control alone: with just the latter, shareOnly true gives false and shareOnly false gives true.
bool App::stopPendingLocked(bool shareOnly) const {
  if (stops.contains(kStopShare)) return true;
  return !shareOnly && stops.contains(kStopControl);
}

bool App::stopPendingFor(bool shareOnly) {
  std::lock_guard lk(mu);
  return stopPendingLocked(shareOnly);
}

void App::approveShare() {
  if (!consent) return;
  if (stopPendingFor(true)) {
    logLine("consent: 前の共有の停止が完了していないため、再承認を受け付けません");
  } else if (auto reason = consent->approveBlocked(); !reason.empty()) {
    // A pending stop is tested before the gate's own reason, and capture starts only if the gate
    // accepts the approval.
    logf("consent: {}。画面を見る許可を受け付けません", reason);
  } else if (consent->approveShare()) {
    if (startCapture) startCapture();
  }
  // Runs on refusal too, so the page and the operator see the state that really holds.
  notifyConsentUI();
}

void App::approveControl() {
  if (!consent) return;
  if (stopPendingFor(false)) {
    logLine("consent: 前の停止が完了していないため、操作の再承認を受け付けません");
  } else if (auto reason = consent->approveBlocked(); !reason.empty()) {
    logf("consent: {}。操作する許可を受け付けません", reason);
  } else {
    consent->approveControl();
  }
  notifyConsentUI();
}

// Denying first keeps new frames out while the stop waits for old ones. False means the time ran
// out: the stop stays pending, and approval is refused until it completes.
bool App::revokeShare() {
  if (!consent) return true;
  consent->denyShare();
  return beginConsentStop(kStopShare, kStopTimeout);
}

bool App::revokeControl() {
  if (!consent) return true;
  consent->denyControl();
  return beginConsentStop(kStopControl, kStopTimeout);
}

bool App::stopCapture(Clock::duration timeout) {
  std::shared_ptr<shareSession> sess;
  {
    // Only the pointer is copied under mu; waiting with the lock held would block the other users
    // of mu for up to the whole timeout.
    std::lock_guard lk(mu);
    sess = shareSess;
  }
  if (!sess) return true;
  sess->requestStop();
  return sess->waitDone(timeout);
}

// The harder step after stopCapture has failed. It leaves shareSess set, since completeStop clears
// it.
bool App::abortCapture(Clock::duration timeout) {
  std::shared_ptr<shareSession> sess;
  {
    std::lock_guard lk(mu);
    sess = shareSess;
  }
  if (!sess) return true;
  logLine("consent: 共有の送出が通常停止で終わらないため中断します（この操作で接続は終了します）");
  sess->abort();
  return sess->waitDone(timeout);
}

// For a share stop the capture must end before the gate is waited on, both within the same
// deadline. A control stop leaves the capture running.
bool App::stopConditionHolds(stopScope scope, Clock::time_point deadline) {
  if (scope == kStopShare && !stopCapture(timeLeft(deadline))) return false;
  return consent->waitQuiesce(timeLeft(deadline), scope == kStopShare, true);
}

// Callers deny the scope first. A stop already recorded for the same epoch is joined; one from
// another epoch is replaced, so with epoch 4 recorded and 5 current a new entry is made, and
// completing the old one then does nothing.
bool App::beginConsentStop(stopScope scope, Clock::duration timeout) {
  if (!consent) return true;
  const auto deadline = Clock::now() + timeout;
  const uint64_t e = consent->epoch();
  std::shared_ptr<consentStop> stop;
  bool joined = false;
  bool claimed = false;
  {
    std::lock_guard lk(mu);
    auto it = stops.find(scope);
    if (it != stops.end() && it->second->epoch == e) {
      stop = it->second;
      joined = true;
      claimed = stop->claimed;
    } else {
      // Remembers the share session of this moment, so that completion can tell it from a later
      // one.
      stop = std::make_shared<consentStop>(scope, e, scope == kStopShare ? shareSess : nullptr);
      stops[scope] = stop;
    }
  }
  const char* text = stopScopeText(scope);
  if (joined && claimed) {
    // Another caller is releasing the pressed inputs: wait for it to finish.
    if (stop->waitDone(timeLeft(deadline))) return true;
    logf("consent: {} の停止は後処理（押下の解放）が完了していません", text);
    notifyConsentUI();
    return false;
  }
  if (stopConditionHolds(scope, deadline)) return finishStop(stop, deadline);
  logf(
      "consent: {} "
      "の停止が完了していません。新規の送出・入力は起きませんが、進行中の処理が残っています",
      text);
  notifyConsentUI();
  // The creator alone starts a watcher, so callers that join do not add more.
  if (!joined) watchStop(stop);
  return false;
}

// Returns true only to the caller that did the release; false means another has claimed this stop
// or a newer one took its place.
bool App::completeStop(const std::shared_ptr<consentStop>& stop) {
  PressedInputs pressed;
  {
    std::lock_guard lk(mu);
    auto it = stops.find(stop->scope);
    if (it == stops.end() || it->second != stop || stop->claimed) return false;
    // The claim makes the release happen once, whoever races for this stop.
    stop->claimed = true;
    pressed = consent->takePressed();
  }
  // Called without mu, because releaseConsentPressed locks it itself.
  releaseConsentPressed(pressed.buttons, pressed.names);
  if (!pressed.buttons.empty() || !pressed.names.empty()) consent->noteRemoteRelease();
  {
    std::lock_guard lk(mu);
    auto it = stops.find(stop->scope);
    // Erased only after the release: until then stopPendingFor still reports the stop and approval
    // stays refused.
    if (it != stops.end() && it->second == stop) stops.erase(it);
    if (stop->scope == kStopShare && stop->sess && stop->sess == shareSess) shareSess.reset();
  }
  notifyConsentUI();
  // Closed last, so a woken waiter finds the entry already gone; awaitConsentStopped would
  // otherwise look up the same finished stop again.
  stop->done.close();
  return true;
}

bool App::finishStop(const std::shared_ptr<consentStop>& stop, Clock::time_point deadline) {
  if (completeStop(stop)) return true;
  // Someone else holds the claim, so success now depends on that caller finishing in time.
  if (stop->waitDone(timeLeft(deadline))) return true;
  logf("consent: {} の停止は後処理の完了を確認できませんでした", stopScopeText(stop->scope));
  notifyConsentUI();
  return false;
}

// Waits without limit for work that outlived the deadline. If another caller completes the stop
// meanwhile, completeStop returns false and nothing is logged or released twice.
void App::watchStop(std::shared_ptr<consentStop> stop) {
  consentTasks.go("sd-stop", [this, stop = std::move(stop)] {
    consent->waitQuiesceUnbounded(stop->scope == kStopShare, true);
    if (stop->scope == kStopShare && stop->sess) stop->sess->waitDoneUnbounded();
    if (completeStop(stop)) {
      logf("consent: 遅れて {} の停止が完了しました（押下の解放と後処理を行いました）",
           stopScopeText(stop->scope));
    }
  });
}

void App::releaseConsentPressed(const std::vector<bool>& buttons,
                                const std::vector<std::string>& names) {
  std::function<void(bool)> relMouse;
  std::function<void(const std::string&)> relKey;
  {
    // The hooks are copied under mu but called outside it; an empty hook is skipped.
    std::lock_guard lk(mu);
    relMouse = releaseMouse;
    relKey = releaseKey;
  }
  for (bool b : buttons) {
    if (relMouse) relMouse(b);
  }
  for (const auto& name : names) {
    if (relKey) relKey(name);
  }
}

// Must succeed before a new connection is dialled, so that an old share cannot run on into it. A
// normal stop is tried first, then an abort, then one more wait for the aborted run to finish.
bool App::prepareConsentForNewConnection() {
  if (!consent) return true;
  consent->setAttached(false);
  consent->denyShare();
  if (beginConsentStop(kStopShare, kStopTimeout)) return true;
  abortCapture(kStopTimeout);
  std::shared_ptr<consentStop> stop;
  {
    std::lock_guard lk(mu);
    if (auto it = stops.find(kStopShare); it != stops.end()) stop = it->second;
  }
  // The aborted run usually ends at once, and its watcher may already have completed the
  // stop: with nothing pending any more there is nothing left to wait for.
  if (!stop) return true;
  if (stopConditionHolds(kStopShare, Clock::now() + kStopTimeout) &&
      finishStop(stop, Clock::now() + kStopTimeout)) {
    return true;
  }
  logLine("consent: 前の共有が止まらないため、この接続への移行を見送ります");
  return false;
}

// Has no overall limit: it looks again every 3 s until the scope has no entry, which also covers a
// stop that replaced the one waited on. The message is logged once.
void App::awaitConsentStopped(stopScope scope) {
  bool logged = false;
  for (;;) {
    std::shared_ptr<consentStop> stop;
    {
      std::lock_guard lk(mu);
      if (auto it = stops.find(scope); it != stops.end()) stop = it->second;
    }
    if (!stop) return;
    if (stop->waitDone(kStopTimeout)) continue;
    if (!logged) {
      logf("consent: {} の停止の後処理（進行中の入力の完了と押下の解放）を待っています",
           stopScopeText(scope));
      logged = true;
    }
  }
}

void App::stopConsentForShutdown() {
  if (!consent) return;
  consent->denyShare();
  // The result of the abort is not needed, as the waits below last until both scopes are clear.
  if (!beginConsentStop(kStopShare, kStopTimeout)) abortCapture(kStopTimeout);
  awaitConsentStopped(kStopShare);
  awaitConsentStopped(kStopControl);
}

std::shared_ptr<consentNotifier> App::makeConsentNotifier(
    ContextPtr ctx, std::shared_ptr<consentNoticeWriter> writer) {
  auto state = [this]() -> const char* {
    consentState* gate = consent.get();
    if (gate == nullptr || !gate->gateOn()) return nullptr;
    // Held across both reads, so completeStop cannot remove a stop between the snapshot and the
    // pending test. A null state above means the gate is off.
    std::lock_guard lk(mu);
    auto [share, control] = gate->snapshot();
    return consentNoticeState(stopPendingLocked(false), share, control);
  };
  return newConsentNotifier(std::move(state), std::move(ctx), std::move(writer));
}

void App::bindConsentNotifier(const std::string& clientId) {
  auto s = currentSession();
  if (auto n = s ? s->notifier() : nullptr) n->bind(clientId);
}

void App::sendConsentNotice() {
  auto s = currentSession();
  if (auto n = s ? s->notifier() : nullptr) n->publish();
}

ConsentView App::consentViewNow() {
  ConsentView v;
  if (consent) {
    std::tie(v.share, v.control) = consent->snapshot();
    v.attached = consent->isAttached();
  }
  v.shareStopPending = stopPendingFor(true);
  v.anyStopPending = stopPendingFor(false);
  return v;
}

// Silent when the gate is off, unlike queueConsentGate, which reports that state to the page as
// well.
void App::refreshConsentUI() {
  if (!consent || !consent->gateOn()) return;
  events->consentChanged(consentViewNow());
}

void App::notifyConsentUI() {
  sendConsentNotice();
  refreshConsentUI();
}

void App::queueConsentGate() {
  events->consentGate(consent && consent->gateOn(), consentViewNow());
}

}  // namespace sd
