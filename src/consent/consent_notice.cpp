/*
 * Turns the current consent state into numbered JSON notices and writes them from one thread per
 * notifier. publish encodes under the lock and leaves the text in pending_, replacing one not yet
 * taken; the put on wake_ then lets run swap it out and write it with the lock released. stop and
 * the end of the context use the same wake-up, and run checks for both before it takes a notice.
 */
#include "consent/consent_notice.h"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace sd {

std::string encodeConsentNotice(const std::string& clientId, uint64_t seq, std::string_view state) {
  nlohmann::ordered_json notice;
  notice["v"] = 1;
  notice["client_id"] = clientId;
  notice["seq"] = seq;
  notice["state"] = std::string(state);
  nlohmann::ordered_json msg;
  msg["type"] = "Response";
  msg["consent"] = std::move(notice);
  // Invalid UTF-8 in the server's client id is written as U+FFFD rather than dropping the
  // notice.
  return msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The order decides: a pending stop hides the grants, and control without share still gives
// "waiting-approval".
const char* consentNoticeState(bool anyStopPending, bool share, bool control) {
  if (anyStopPending) return "stopping";
  if (!share) return "waiting-approval";
  if (!control) return "sharing";
  return "controlling";
}

consentNotifier::consentNotifier(ConsentStateFunc state, ContextPtr ctx,
                                 std::shared_ptr<consentNoticeWriter> writer)
    : state_(std::move(state)),
      ctx_(ctx ? std::move(ctx) : Context::background()),
      writer_(std::move(writer)),
      wake_(std::make_shared<WakeQueue>()) {
  ctxCallback_ = ctx_->onDone([w = wake_] { w->put(); });
  thread_ = std::thread([this] { run(); });
}

consentNotifier::~consentNotifier() {
  stop();
  // stop does not interrupt a Write in progress, so this join lasts until that call returns.
  if (thread_.joinable()) thread_.join();
  ctx_->removeOnDone(ctxCallback_);
}

void consentNotifier::bind(const std::string& clientId) {
  {
    std::lock_guard lk(mu_);
    clientID_ = clientId;
  }
  publish();
}

void consentNotifier::publish() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || clientID_.empty()) return;
    // Read under the same lock that numbers the notice, so a higher seq cannot carry an older
    // state.
    const char* state = state_ ? state_() : nullptr;
    if (state == nullptr) return;  // the gate is off
    ++seq_;
    std::string bytes;
    try {
      bytes = encodeConsentNotice(clientID_, seq_, state);
    } catch (const std::exception&) {
      return;  // a notice that cannot be encoded is dropped
    }
    pending_ = std::move(bytes);
  }
  wake_->put();
}

void consentNotifier::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    pending_.reset();
  }
  // Closed before the put: woken the other way round, run could use up the signal, find done_
  // still open and sleep again.
  done_.close();
  wake_->put();
}

void consentNotifier::run() {
  pthread_setname_np(pthread_self(), "sd-notice");  // for stack dumps and profilers
  for (;;) {
    wake_->wait();
    if (ctx_->done() || done_.closed()) return;
    std::optional<std::string> msg;
    {
      std::lock_guard lk(mu_);
      msg.swap(pending_);
    }
    // A publish that lands between the wake-up and the swap has its notice taken early, and its
    // own signal then finds nothing.
    if (!msg) continue;
    if (!writer_) return;
    auto st = writer_->Write(ctx_, WsMessageKind::text, *msg);
    if (!st) {
      logf("consent: 同意状態の通知を送れませんでした（表示にのみ影響）: {}", st.error());
      return;
    }
  }
}

std::shared_ptr<consentNotifier> newConsentNotifier(ConsentStateFunc state, ContextPtr ctx,
                                                    std::shared_ptr<consentNoticeWriter> writer) {
  return std::make_shared<consentNotifier>(std::move(state), std::move(ctx), std::move(writer));
}

}  // namespace sd
