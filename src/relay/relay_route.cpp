/*
 * Runs at most one trial of the relay route for a connection, reports its outcome, joins the relay
 * and, when the join is accepted, turns the probed QUIC connection into a session. Trial, join and
 * adoption run one after the other on a single background task; a second task then waits for the
 * session to end and decides whether video falls back. The calls that send frames read the same
 * session, switch state and tee, so these are guarded by mu_. Stopping marks the route first, then
 * cancels, then waits.
 */
#include "relay/relay_route.h"

#include "base/log.h"
#include "base/log_format.h"
#include "relay/route_telemetry.h"

namespace sd {

RelayRoute::RelayRoute(RelayRouteConfig cfg)
    : cfg_(std::move(cfg)),
      routeCtx_(Context::withCancel(cfg_.connCtx ? cfg_.connCtx : Context::background())) {}

// Tasks capture this, so the members must outlive them. A repeated stop finds null pointers and
// returns once no task is left.
RelayRoute::~RelayRoute() {
  stopRelaySession();
}

bool RelayRoute::maybeStartRouteTrial(const relayAssignment& a, const std::string& attemptID) {
  {
    std::lock_guard lk(mu_);
    // A missing connection returns before trialStarted_ is set, so it does not use up the one
    // trial.
    if (trialStarted_ || stopped_ || !cfg_.conn) return false;
    trialStarted_ = true;
  }
  tasks_.go("sd-route-trial", [this, a, attemptID] { runRouteTrial(a, attemptID); });
  return true;
}

void RelayRoute::runRouteTrial(relayAssignment a, std::string attemptID) {
  // The limit covers the trial only; the join and the session take their contexts from routeCtx_,
  // so cancelling tctx below does not cancel theirs.
  auto tctx = Context::withTimeout(routeCtx_, cfg_.trialLimit);
  // The trial is prepared from the assignment the starting message stored, and carries its
  // token to the join.
  auto prepare = [&]() -> Result<Trial> {
    auto t = Prepare(a.RelayID, a.RelayKind, a.Endpoint, a.CertFingerprints, attemptID);
    if (!t) return fail(Error::wrap("relay trial 準備", t.error()));
    t->JoinToken = a.JoinToken;
    return t;
  };
  QuicRelayDialer quic;
  RelayDialer& dialer = cfg_.dialer ? *cfg_.dialer : quic;
  Outcome o = Run(tctx, prepare, dialer);
  reportRouteTrialOutcome(std::move(o));
  tctx->cancel();
}

void RelayRoute::reportRouteTrialOutcome(Outcome o) {
  if (o.SkipErr) {
    logf("Route trial skipped (監査外): {}", *o.SkipErr);
    return;
  }
  sendRouteTrialTelemetry(routeCtx_, cfg_.conn, o);
  if (o.Route == kRouteRelay && o.Conn) {
    joinRun j = maybeRunRelayJoin(o);
    if (j.ran) {
      if (j.res.err) {
        logf("Relay join {} (attempt_id={}): {}", j.res.result, logText(o.AttemptID), *j.res.err);
      } else {
        logf("Relay join {} (attempt_id={})", j.res.result, logText(o.AttemptID));
      }
      // An adopted session keeps the connection in use, so this return skips the Close below; a
      // join that did not run, was refused or could not be adopted reaches it.
      if (j.res.result == kJoinEstablished && adoptRelaySession(o, j.res.stream)) return;
    }
    o.Conn->Close();
  }
}

RelayRoute::joinRun RelayRoute::maybeRunRelayJoin(const Outcome& o) {
  joinRun j;
  auto snap = cfg_.snapshot ? cfg_.snapshot() : relayAssignmentStore::Snapshot{};
  // Without an assignment or a token the connection was a mere reachability probe.
  if (!snap.assignment || o.JoinToken.empty()) return j;
  j.ran = true;
  // The stored assignment can change while the trial runs: with a trial for "a1" and a store now
  // holding "a2", the token is not sent, and ran stays true so that the skip is logged.
  if (snap.attemptID != o.AttemptID) {
    j.res = {kJoinSkipped,
             Error(fmt::format("relay join: 割当の attempt_id ({}) が trial ({}) と一致しない",
                               logText(snap.attemptID), logText(o.AttemptID))),
             nullptr};
    return j;
  }
  if (!o.Conn->QUIC()) {
    j.res = {kJoinSkipped,
             Error(fmt::format("relay join: probe conn ({}) が QUIC 接続を公開しない",
                               o.Conn->typeName())),
             nullptr};
    return j;
  }
  j.res = runRelayJoin(routeCtx_, o.Conn->QUIC(), o.JoinToken, o.AttemptID, kRelayJoinLimit);
  return j;
}

bool RelayRoute::adoptRelaySession(const Outcome& o, QuicStreamPtr joinStream) {
  const QuicConnPtr& quic = o.Conn->QUIC();
  if (!quic) return false;
  auto sctx = Context::withCancel(routeCtx_);
  // The application's lock comes before the route's: the check is made first.
  if (cfg_.isCurrent && !cfg_.isCurrent()) {
    sctx->cancel();
    return false;
  }
  ContextPtr prevCancel;
  RelaySessionPtr sess;
  {
    // Start and the publishing of the session share one hold of the lock with the stopped_ check:
    // a stop either comes first and is seen here, or comes later and finds the session to cancel.
    std::lock_guard lk(mu_);
    if (stopped_) {
      sctx->cancel();
      return false;
    }
    auto started = RelaySession::Start(sctx, quic, cfg_.qvideoSend ? 0x02 : 0x00, cfg_.helloLimit);
    if (!started) {
      sctx->cancel();
      return false;
    }
    sess = *started;
    sess->holdJoinStream(std::move(joinStream));
    prevCancel = std::exchange(sessCancel_, sctx);
    sess_ = sess;
    switch_ = std::make_shared<qvideoSwitchState>();
    switch_->attemptID = o.AttemptID;
    if (cfg_.qvideoVerify) {
      // The signal pointer shares ownership of the whole session, so the tee can look at Done
      // after the route has dropped sess_.
      tee_ = startQVideoTee(sess->senderPtr(), std::shared_ptr<const Signal>(sess, &sess->Done()),
                            cfg_.sendBracket);
    } else {
      tee_.reset();
    }
  }
  if (prevCancel) prevCancel->cancel();
  tasks_.go("sd-relay-obs", [this, sess, attempt = o.AttemptID] { watchSession(sess, attempt); });
  return true;
}

void RelayRoute::watchSession(RelaySessionPtr sess, std::string attemptID) {
  if (sess->waitHelloOrDone()) reportRelayRouteEstablished(routeCtx_, cfg_.conn, attemptID);
  sess->Done().wait();
  maybeQVideoFallback(sess, attemptID);
  auto err = sess->Err();
  logf("Relay session 終了 (attempt_id={}, hello_done={}): {}", logText(attemptID),
       sess->HelloDone() ? "true" : "false", err ? err->message() : std::string("<nil>"));
}

void RelayRoute::maybeQVideoFallback(const RelaySessionPtr& sess, const std::string& attemptID) {
  auto err = sess->Err();
  const bool cancelled = err && err->is(errCanceled());
  const bool active = sess->QVideoStreamAgreed();
  bool report = false;
  {
    std::lock_guard lk(mu_);
    // A stop has already cleared switch_ and sess_, so a deliberate end leaves here. Otherwise
    // fellBack is set once and frameRoute no longer chooses the relay.
    if (!switch_ || !active || switch_->fellBack || sess_ != sess) return;
    switch_->fellBack = true;
    // A loss is reported only after the switch report succeeded; while establishedSent is false
    // the fallback is just logged.
    report = switch_->establishedSent && !cancelled;
  }
  logf(
      "qvideo 実データ経路の喪失 → wss 映像再開 (attempt_id={}・一方向 sticky・route-lost "
      "emit={})",
      logText(attemptID), report ? "true" : "false");
  if (report) reportQVideoFallback(routeCtx_, cfg_.conn, attemptID);
}

RelayRoute::FrameRoute RelayRoute::frameRoute() const {
  std::lock_guard lk(mu_);
  FrameRoute r;
  r.sess = sess_;
  r.qvideo = sess_ && switch_ && !switch_->fellBack && sess_->QVideoStreamAgreed();
  return r;
}

Status RelayRoute::writeFrameQVideo(const RelaySessionPtr& sess, std::span<const uint8_t> wire,
                                    uint64_t pts) {
  if (!sess) return fail("relay session: none");
  auto wctx = Context::withTimeout(Context::background(), kQVideoWriteLimit);
  auto [n, st] = sess->sender().SendFrame(wctx, relaystream::kLaneQVideoStream, wire, pts);
  (void)n;
  wctx->cancel();
  return st;
}

void RelayRoute::noteQVideoPrimaryFrame(const RelaySessionPtr& sess) {
  std::shared_ptr<qvideoSwitchState> sw;
  std::string attempt;
  {
    std::lock_guard lk(mu_);
    if (!switch_ || switch_->emitted || sess_ != sess) return;
    switch_->emitted = true;
    // The task keeps its own pointer, so the late write to establishedSent lands on this session's
    // state even after a stop resets switch_.
    sw = switch_;
    attempt = switch_->attemptID;
  }
  logf("qvideo 実データ経路へ切替 (attempt_id={}・wss 映像送出停止・tee 排他)", logText(attempt));
  tasks_.go("sd-route-report", [this, sw, attempt] {
    if (reportQVideoSwitchEstablished(routeCtx_, cfg_.conn, attempt)) {
      std::lock_guard lk(mu_);
      sw->establishedSent = true;
    }
  });
}

void RelayRoute::maybeTeeQVideo(std::span<const uint8_t> wire, uint64_t pts) {
  if (!cfg_.qvideoVerify) return;
  std::shared_ptr<qvideoTee> tee;
  {
    std::lock_guard lk(mu_);
    if (!tee_ || !sess_ || !sess_->HelloDone()) return;
    tee = tee_;
  }
  tee->Offer(wire, pts);
}

void RelayRoute::stopRelaySession() {
  RelaySessionPtr old;
  ContextPtr oldCancel;
  std::shared_ptr<qvideoTee> tee;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    old = std::exchange(sess_, nullptr);
    oldCancel = std::exchange(sessCancel_, nullptr);
    switch_.reset();
    tee = std::exchange(tee_, nullptr);
  }
  routeCtx_->cancel();
  if (oldCancel) oldCancel->cancel();
  // The waits rely on the cancels above: the session's run ends first, then the tee. The tasks
  // come last because watchSession itself blocks on Done, and a call from one of them would wait
  // for itself.
  if (old) old->Done().wait();
  if (tee) tee->close();
  tee.reset();
  tasks_.wait();
}

RelaySessionPtr RelayRoute::session() const {
  std::lock_guard lk(mu_);
  return sess_;
}

std::optional<qvideoSwitchState> RelayRoute::switchState() const {
  std::lock_guard lk(mu_);
  if (!switch_) return std::nullopt;
  return *switch_;
}

std::shared_ptr<qvideoTee> RelayRoute::tee() const {
  std::lock_guard lk(mu_);
  return tee_;
}

}  // namespace sd
