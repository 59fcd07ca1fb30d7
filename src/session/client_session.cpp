/*
 * Keeps one connection's changing state behind a single mutex; setters and takeWebRTC swap objects
 * out under it and stop, cancel or destroy them after the unlock. Once ended_ is set, new posts,
 * WebRTC starts and repeated ticks are refused, while tasks already queued stay until the runner
 * stops. The WebRTC path runs one way, from beginWebRTC through storeWebRTC to takeWebRTC, and its
 * flags are not reset.
 */
#include "session/client_session.h"

#include <utility>

#include "consent/consent_notice.h"
#include "rtc/webrtc_session.h"

namespace sd {

// A null ctx becomes the background context, so repeater can call ctx->done() without a null
// check.
ClientSession::ClientSession(WSConnPtr conn, ContextPtr ctx,
                             std::shared_ptr<negotiate::Machine> nego,
                             std::shared_ptr<telemetry::Collector> tele)
    : conn(std::move(conn)),
      ctx(ctx ? std::move(ctx) : Context::background()),
      nego(std::move(nego)),
      tele(std::move(tele)),
      tasks_("sd-conn", kConnTaskQueue) {}

ClientSession::~ClientSession() {
  end();
  // A path nobody ended (a session that never reached its teardown) ends with it.
  if (auto s = takeWebRTC()) s->Close();
  tasks_.stop();
  if (relay_) relay_->stopRelaySession();
}

bool ClientSession::post(std::move_only_function<void()> fn) {
  if (ended()) return false;
  return tasks_.post(std::move(fn));
}

void ClientSession::end() {
  std::lock_guard lk(mu_);
  ended_ = true;
}

bool ClientSession::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

void ClientSession::stopTasks() {
  tasks_.stop();
}

void ClientSession::setNotifier(std::shared_ptr<consentNotifier> n) {
  std::shared_ptr<consentNotifier> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(notifier_, std::move(n));
  }
  // The replaced notifier (which joins its thread) goes after the lock.
}

std::shared_ptr<consentNotifier> ClientSession::notifier() const {
  std::lock_guard lk(mu_);
  return notifier_;
}

void ClientSession::setRelay(std::shared_ptr<RelayRoute> r) {
  std::shared_ptr<RelayRoute> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(relay_, std::move(r));
  }
  if (old) old->stopRelaySession();
}

std::shared_ptr<RelayRoute> ClientSession::relay() const {
  std::lock_guard lk(mu_);
  return relay_;
}

uint16_t ClientSession::takeSeq() {
  std::lock_guard lk(mu_);
  // Returns the number before the increment; after 65535 the counter goes on at 0.
  return seq_++;
}

uint16_t ClientSession::peekSeq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

void ClientSession::setSeq(uint16_t next) {
  std::lock_guard lk(mu_);
  seq_ = next;
}

ClientSession::MetaRecord ClientSession::meta() const {
  std::lock_guard lk(mu_);
  return meta_;
}

void ClientSession::setLastMeta(const transport::FrameMeta& m) {
  std::lock_guard lk(mu_);
  meta_.last = m;
}

void ClientSession::setMetaSent(Clock::time_point at) {
  std::lock_guard lk(mu_);
  meta_.sentAt = at;
}

// rtcBegun_ is never cleared, so a start that fails and stores nothing still uses up the
// connection's one start.
bool ClientSession::beginWebRTC(ContextPtr startCtx) {
  std::lock_guard lk(mu_);
  if (rtcBegun_ || rtcEnded_ || ended_) return false;
  rtcBegun_ = true;
  rtcStart_ = std::move(startCtx);
  return true;
}

bool ClientSession::storeWebRTC(std::shared_ptr<rtc::Session> s) {
  std::lock_guard lk(mu_);
  if (rtcEnded_ || ended_ || rtc_) return false;
  rtc_ = std::move(s);
  // Dropped without being cancelled: from here the path ends by closing the session, and
  // takeWebRTC finds no start to cancel.
  rtcStart_.reset();
  return true;
}

std::shared_ptr<rtc::Session> ClientSession::webrtc() const {
  std::lock_guard lk(mu_);
  return rtc_;
}

std::shared_ptr<rtc::Session> ClientSession::takeWebRTC() {
  std::shared_ptr<rtc::Session> s;
  ContextPtr start;
  {
    std::lock_guard lk(mu_);
    // Set even when nothing is stored, so that a start still under way is refused by storeWebRTC
    // when it finishes.
    rtcEnded_ = true;
    s = std::move(rtc_);
    start = std::move(rtcStart_);
  }
  rtcWantKey_->store(false);
  if (start) start->cancel();
  return s;
}

namespace {

struct repeater {
  TaskRunner* runner;
  std::weak_ptr<ClientSession> session;
  Clock::time_point next;
  Clock::duration period;
  // Shared by the copies that postAt receives, so state captured in tick carries over from one run
  // to the next.
  std::shared_ptr<std::function<bool(ClientSession&)>> tick;

  void operator()() {
    auto s = session.lock();
    if (!s || s->ctx->done() || s->ended()) return;
    // Counts from the due time, not from now: with a 5 s period, a tick due at 10 s that runs at
    // 10.3 s is next due at 15 s.
    next += period;
    if ((*tick)(*s)) runner->postAt(next, *this);
  }
};

}  // namespace

void repeatWhileLive(TaskRunner& r, const ClientSessionPtr& s, Clock::time_point first,
                     Clock::duration period, std::function<bool(ClientSession&)> tick) {
  r.postAt(first, repeater{&r, s, first, period,
                           std::make_shared<std::function<bool(ClientSession&)>>(std::move(tick))});
}

}  // namespace sd
