// The control channel's connection: connect, one connection run from dial to teardown,
// the dispatch of the server's messages and the operation members that are not commands.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/operations.h"
#include "app/persist.h"
#include "base/log.h"
#include "base/log_format.h"
#include "buildinfo.h"
#include "consent/consent_notice.h"
#include "control/clipboard_sync.h"
#include "control/input.h"
#include "platform/proxy.h"
#include "protocol/message.h"
#include "relay/route_telemetry.h"
#include "screen/cursor_mode.h"
#include "session/quality_config.h"
#include "session/reconnect.h"
#include "session/version_check.h"
#include "session/ws_transport.h"

namespace sd {
namespace {

using namespace std::chrono_literals;

// How long a wait for the next message may last before it is reported as a stall.
constexpr Clock::duration kReadStall = 3s;
// How long one message's handling may take before it is reported.
constexpr Clock::duration kHandlerStall = 500ms;
// Limit for each message written while shutting down.
constexpr Clock::duration kShutdownWriteLimit = 2s;
// A ping's latency is held to an hour either way: a send time further off is a clock fault
// or a hostile number, and the latency becomes nanoseconds for the collector.
constexpr double kMaxPingLatency = 3600.0;

// The consent notifier writes through the connection.
class connNoticeWriter final : public consentNoticeWriter {
 public:
  explicit connNoticeWriter(WSConnPtr c) : conn_(std::move(c)) {}
  Status Write(const ContextPtr& ctx, WsMessageKind kind, std::string_view data) override {
    return conn_->Write(
        ctx, kind == WsMessageKind::binary ? MessageKind::binary : MessageKind::text, data);
  }

 private:
  WSConnPtr conn_;
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A positive reboot window (ms, from the server or the saved state) as a duration; it is
// held to a day, since it becomes a deadline in nanoseconds.
Clock::duration rebootWindow(int64_t ms) {
  return std::chrono::milliseconds(persist::clampRebootWindowMs(ms));
}

}  // namespace

void App::connect(const std::string& code, bool keep) {
  if (auto st = ep.Err(); !st) {
    logLine(st.error().message());
    return;
  }
  if (keep) {
    if (!rebootResumeOn) {
      logf("reboot-survive: {} 未設定のため維持要求を無視します（実験機能）",
           "SORVEL_REBOOT_RESUME");
    } else {
      bool armed;
      {
        std::lock_guard lk(mu);
        armed = reboot.enabled;
        if (!armed) reboot.keep = true;
      }
      // Arming needs a protected store for the resume token, which this platform lacks.
      if (!armed) {
        logLine(
            "reboot-survive: この OS では再起動をまたぐ復帰は未対応（resume token "
            "の保護保存が未実装）");
      }
    }
  }
  bool changed;
  {
    std::lock_guard lk(mu);
    changed = code != joinCode;
    if (changed) sessionStart = std::chrono::system_clock::now();
    joinCode = code;
  }
  if (changed && recOn && !closing.load()) {
    recordingTasks.go("sd-recording", [this] { restartRecording(); });
  }
  rebootState rs = rebootSnapshot();
  int64_t window;
  {
    std::lock_guard lk(mu);
    window = rebootWindowMs;
  }
  std::function<void(const ContextPtr&)> drive;
  if (rs.resume) {
    Clock::duration join = kResumeJoinLimit, overall = kResumeOverallLimit;
    if (window > 0) join = overall = rebootWindow(window);
    drive = [this, join, overall](const ContextPtr& dctx) { superviseWS(join, overall, dctx); };
  } else if (rs.keep) {
    drive = [this](const ContextPtr& dctx) {
      superviseWS(kKeepJoinLimit, kKeepOverallLimit, dctx);
    };
  } else {
    drive = [this](const ContextPtr& dctx) { runWebSocket(dctx); };
  }
  startDriver(std::move(drive));
}

void App::startDriver(std::function<void(const ContextPtr&)> drive) {
  // One driver at a time: the new one cancels the running one and, on its own thread, waits
  // for it to end before it dials, so two drivers never share the gate and the caller (the
  // window's main loop) never waits.
  std::lock_guard lk(driverMu_);
  if (closing.load()) return;
  auto next = std::make_shared<ConnectionDriver>();
  next->ctx = Context::withCancel(appCtx);
  std::shared_ptr<ConnectionDriver> prev = std::exchange(driver_, next);
  if (prev) prev->ctx->cancel();
  next->thread =
      std::thread([this, prev = std::move(prev), dctx = next->ctx, drive = std::move(drive)] {
        pthread_setname_np(pthread_self(), "sd-driver");
        if (prev) {
          // The replaced driver's reader waits on its connection: closing it ends the run.
          closeCancelledConnection();
          prev->thread.join();
        }
        if (!dctx->done()) drive(dctx);
      });
}

void App::closeCancelledConnection() {
  WSConnPtr c;
  {
    std::lock_guard lk(mu);
    if (session && session->ctx->done()) c = session->conn;
  }
  // A connection its driver set up after this look writes its join under the cancelled
  // context, which fails at once, and ends there.
  if (c) c->Close(kStatusNormalClosure, "");
}

void App::joinDriver() {
  std::shared_ptr<ConnectionDriver> d;
  {
    std::lock_guard lk(driverMu_);
    d = driver_;
  }
  if (d && d->thread.joinable() && d->thread.get_id() != std::this_thread::get_id()) {
    d->thread.join();
  }
}

ClientSessionPtr App::currentSession() {
  std::lock_guard lk(mu);
  return session;
}

bool App::postConnTask(std::move_only_function<void()> fn) {
  auto s = currentSession();
  return s && s->post(std::move(fn));
}

void App::releasePressedInputs() {
  if (!consent) return;
  PressedInputs pressed = consent->takePressed();
  if (pressed.buttons.empty() && pressed.names.empty()) return;
  releaseConsentPressed(pressed.buttons, pressed.names);
  consent->noteRemoteRelease();
}

WsRunResult App::runWebSocket(ContextPtr parent) {
  if (!parent) parent = appCtx;
  // A driver that a newer connect replaced leaves the page to its successor.
  auto superseded = [&] { return parent != appCtx && parent->done() && !appCtx->done(); };
  if (!prepareConsentForNewConnection()) return {false, false, false};
  wsTerminal = false;
  wsJoined = false;
  ContextPtr cctx = Context::withCancel(parent);

  DialOptions opts;
  opts.proxy = Func();
  auto dialed = dialWebSocket(cctx, ep.RC, opts);
  if (!dialed) {
    logf("WebSocket connection failed: {}", dialed.error());
    if (!superseded()) events->error("error.offline");
    return {false, false, false};
  }
  WSConnPtr c = *dialed;
  ClientSessionPtr s = newSession(c, cctx);
  // A new connection starts with a route of its own: no trial has run on it yet.
  s->setRelay(makeRelayRoute(c, cctx));
  s->setNotifier(makeConsentNotifier(cctx, std::make_shared<connNoticeWriter>(c)));
  ClientSessionPtr replaced;
  {
    std::lock_guard lk(mu);
    replaced = std::exchange(session, s);
  }
  replaced.reset();
  c->SetReadLimit(kControlReadLimit);
  logLine("Connected to WebSocket server.");
  input->resetForConnection();

  auto teardown = [&] {
    s->end();
    c->Close(kStatusNormalClosure, "");
    {
      std::lock_guard lk(mu);
      if (session == s) session.reset();
    }
    // The writes of the connection's tasks fail now that it is closed; the running one
    // ends and the queued ones are dropped.
    s->stopTasks();
    if (auto n = s->notifier()) n->stop();
    consent->setAttached(false);
    refreshConsentUI();
    if (sleep) sleep->Release();
    // The WebRTC session and the relay session of this connection end here with them.
    closeWebRTC(*s);
    if (auto r = s->relay()) r->stopRelaySession();
  };

  nlohmann::ordered_json join;
  {
    std::lock_guard lk(mu);
    join = joinMessage(joinCode, rebootResumeOn, resumeToken);
  }
  if (auto st = writeJSONMessage(cctx, *c, join); !st) {
    logf("Failed to send join message: {}", st.error());
    teardown();
    return {false, true, false};
  }
  logf("Client message sent (type={})", "Client");

  s->post([cctx, c] { sendRouteTelemetry(cctx, c, kEventRouteAttempt, ""); });
  // Then, in this order: the capture start, the metadata task, the telemetry task and the
  // negotiation time-out.
  if (startCapture) startCapture();
  startMetadataTask(s->tasks(), s);
  startTelemetryTask(s->tasks(), s);
  startNegotiateTimeout(s->tasks(), cctx, s->nego);

  for (;;) {
    auto waitStart = Clock::now();
    auto in = c->Read();
    auto waited = Clock::now() - waitStart;
    if (!in) {
      logf("WebSocket read error: {}", in.error());
      break;
    }
    if (waited > kReadStall && wsJoined.load()) {
      logf(
          "stall: 受信が {} "
          "秒途切れていました（この間クライアントは待機中＝オペレータ側か配送路の停止）",
          fixed(seconds(waited), 1));
    }
    if (in->kind == MessageKind::binary) continue;
    auto msg = decodeMessage(in->data);
    if (!msg) {
      logf("JSON parse error: {}", msg.error());
      continue;
    }
    auto handleStart = Clock::now();
    handleMessage(*msg);
    auto took = Clock::now() - handleStart;
    if (took > kHandlerStall) {
      logf("stall: メッセージ処理に {} 秒かかりました（type={} cmd={}）＝この間の受信は溜まります",
           fixed(seconds(took), 1), goQuoteCut(msg->type), goQuoteCut(msg->cmd));
    }
  }
  // Nothing the operator still holds stays pressed once the channel is gone.
  releasePressedInputs();
  s->end();
  // A refusal the server sent stays on screen; so does the page of a newer driver.
  if (!wsTerminal.load() && !superseded()) events->disconnected();
  teardown();
  return {wsTerminal.load(), true, wsJoined.load()};
}

void App::handleMessage(const Message& m) {
  if (m.type == "Err") {
    logf("Error: {}", m.num);
    rebootState rs;
    WSConnPtr c;
    ClientSessionPtr s;
    {
      std::lock_guard lk(mu);
      rs = reboot;
      s = session;
    }
    if (s) {
      s->end();
      c = s->conn;
    }
    if ((rs.keep || rs.resume) && (m.num == 409 || m.num == 503)) {
      logf("reconnect: transient エラー {} のため再試行します", m.num);
      events->reconnecting();
      if (c) c->Close(kStatusNormalClosure, "");
      return;
    }
    wsTerminal = true;
    events->error(errorKeyFor(m.num));
    // The server has refused the session: nothing more can happen on this connection, so
    // it ends here rather than waiting for the server to drop it.
    if (c) c->Close(kStatusNormalClosure, "");
    return;
  }
  if (m.type == "Sys") {
    if (rebootResumeOn && (!m.resumeToken.empty() || m.rebootWindowMs > 0)) {
      onResumeInfo(m.resumeToken, m.rebootWindowMs);
    }
    if (m.id.empty()) return;
    std::string code;
    WSConnPtr c;
    ContextPtr cctx;
    {
      std::lock_guard lk(mu);
      myId = m.id;
      code = joinCode;
      if (session) {
        c = session->conn;
        cctx = session->ctx;
      }
    }
    logf("ID: {}", goQuoteCut(m.id));
    bindConsentNotifier(m.id);
    // The connection's join tasks run once, whatever number of "Sys" follows.
    const bool firstJoin = !wsJoined.exchange(true);
    if (sleep) {
      if (auto st = sleep->Acquire(); !st) {
        logf("idle sleep 抑止アサーションの取得に失敗: {}", st.error());
      }
    }
    events->connected();
    consent->setAttached(true);
    refreshConsentUI();
    events->joined(m.id, code, ep.FT);
    // With the WebRTC path on, it starts as a task (once per connection).
    if (webrtcOn) startWebRTC(currentSession());
    if (m.qualityConfig) storeQualityConfig(*m.qualityConfig);
    if (c && firstJoin) {
      postConnTask([this, cctx, c] { sendCursorMode(cctx, c); });
      postConnTask([cctx, c, attempt = m.connectionAttemptId] {
        sendRouteTelemetry(cctx, c, kEventRouteEstablished, attempt);
      });
    }
    return;
  }
  if (m.type == "Heartbeat") {
    sendConsentNotice();
    return;
  }
  if (m.type == "Operation") {
    handleOperation(m);
    return;
  }
  if (m.type == "webrtc-answer") {
    // Applied to the WebRTC session when one exists; none is made without the WebRTC path.
    applyWebRTCAnswer(m.sdp);
    return;
  }
  if (m.type == "RelayAssignment") {
    onRelayAssignment(m);
    return;
  }
  logLine("Unknown type");
}

void App::handleOperation(const Message& m) {
  if (!m.cmd.empty()) {
    handleCmdOperation(*this, m);
  } else if (!m.text.empty()) {
    applyOperatorClipboard(*consent, *clipboard, m.text);
  }
  if (m.quit && *m.quit) {
    logLine("Quit signal received. Exiting program.");
    if (auto u = getUI()) u->dispatch([this] { requestExit(false); });
    return;
  }
  if (m.ping) {
    auto now = cfg_.wallClock ? cfg_.wallClock() : std::chrono::system_clock::now();
    auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    double latency = std::clamp(static_cast<double>(nowMs) / 1000.0 - *m.ping, -kMaxPingLatency,
                                kMaxPingLatency);
    {
      std::lock_guard lk(mu);
      if (latency <= 0.2) {
        qualityLevel = std::max(0, qualityLevel - 1);
      } else if (latency > 0.4) {
        qualityLevel = std::min(qualityLevelMax, qualityLevel + 1);
      }
    }
    recordRTT(latency);
    logf("ping: {}", fixed(latency));
  }
  if (m.communication && *m.communication) openChat();
  if (m.changeMonitor) {
    int64_t n = *m.changeMonitor;
    int count = numDisplays ? numDisplays() : 0;
    std::lock_guard lk(mu);
    numberOfMonitors = count;
    // Displays are counted from 1; 0 or below names no display.
    if (n < 1 || n > count) {
      logLine("Monitor change failed");
      previousNumberOfMonitors = 0;
    } else {
      currentMonitor = static_cast<int>(n - 1);
      logf("Change monitor: {}", n);
    }
  }
}

void App::recordRTT(double seconds) {
  // Negative samples (and NaN) are dropped, longer ones than the ping bound are cut to it.
  if (!(seconds >= 0)) return;
  seconds = std::min(seconds, kMaxPingLatency);
  auto s = currentSession();
  if (s && s->tele) {
    s->tele->RecordRTT(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  }
}

void App::sendMonitorCount() {
  ClientSessionPtr s;
  int n;
  {
    std::lock_guard lk(mu);
    s = session;
    n = numberOfMonitors;
  }
  if (!s || !s->conn) return;
  if (auto st = writeJSONMessage(s->ctx, *s->conn, monitorCountMessage(n)); !st) {
    logf("Failed to send number of monitors: {}", st.error());
    return;
  }
  logf("Updated number of monitors: {}", n);
}

void App::shutdownConnection(bool sendQuit) {
  ClientSessionPtr s;
  {
    std::lock_guard lk(mu);
    s = std::exchange(session, nullptr);
  }
  if (!s) return;
  s->end();
  if (const WSConnPtr& c = s->conn) {
    // The final telemetry report goes out before the quit message.
    if (s->tele) sendFinalTelemetry(*c, *s->tele);
    if (sendQuit) {
      auto wctx = Context::withTimeout(Context::background(), kShutdownWriteLimit);
      if (writeJSONMessage(wctx, *c, quitMessage())) logLine("Quit message sent.");
      wctx->cancel();
    }
    c->Close(kStatusNormalClosure, "");
  }
  s->ctx->cancel();
}

Clock::duration App::effectiveGiveUp(Clock::duration joinLimit) {
  std::lock_guard lk(mu);
  if (rebootWindowMs > 0) return rebootWindow(rebootWindowMs);
  return joinLimit;
}

void App::superviseWS(Clock::duration joinLimit, Clock::duration overallLimit, ContextPtr parent) {
  if (!parent) parent = appCtx;
  SupervisorHooks h;
  h.now = [] { return Clock::now(); };
  h.sleep = [parent](Clock::duration d) { parent->waitFor(d); };
  // A newer connect cancels this driver's context: it ends like a closing application.
  h.closing = [this, parent] { return closing.load() || parent->done(); };
  h.run = [this, parent] { return runWebSocket(parent); };
  h.effectiveGiveUp = [this](Clock::duration l) { return effectiveGiveUp(l); };
  h.showReconnecting = [this] { events->reconnecting(); };
  h.sessionEnded = [this] { onSessionEnded(); };
  superviseLoop(h, joinLimit, overallLimit);
}

void App::storeQualityConfig(std::string_view raw) {
  auto cfg = parseQualityConfig(raw);
  if (!cfg) {
    logf("quality_config: 破棄 ({})", cfg.error());
    return;
  }
  {
    std::lock_guard lk(mu);
    qualityCfg = *cfg;
  }
  logf("quality_config: 受領 version={} auto_degrade={}（判定器は未配線・inert）",
       goQuoteCut(cfg->qualityConfigVersion), cfg->autoDegradeEnabled ? "true" : "false");
}

bool App::checkVersion() {
  return sd::checkVersion(ep, Func(), appCtx);
}

void App::runVersionCheck() {
  if (checkVersion()) return;
  // A check cut short by the application's end (the window was closed) got no answer:
  // the version is not known to be outdated, and nobody is left to show it to.
  if (appCtx && appCtx->err()) return;
  events->error("error.outdated");
  openBrowser(build::kDownloadUrl);
}

void App::sendCursorMode(ContextPtr cctx, WSConnPtr c) {
  if (!c) return;
  auto wctx = Context::withTimeout(cctx ? cctx : Context::background(), std::chrono::seconds(5));
  if (auto st = writeJSONMessage(wctx, *c, cursorModeMessage(cursorMode)); !st) {
    logf("Failed to send cursor mode: {}", st.error());
  }
  wctx->cancel();
}

}  // namespace sd
