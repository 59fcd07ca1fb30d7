#pragma once
// The application object: one per process. It keeps the process-wide state (the consent
// gate, capture source, encoders, window, settings) and the current connection's
// ClientSession, and its operations (all defined in src/app) join the layers below. Fields
// are grouped by the component that owns their use; each component adds its group here and
// its steps to NewApp and shutdown.
//
// Thread contract: the window's bindings call it on the main thread; the connection driver
// ("sd-driver", at most one at a time), the connection's task runner ("sd-conn"), the send
// run ("sd-send"), the consent stop watchers and a connection's WebRTC start
// ("sd-rtc-start") reach it from their own threads; the WebRTC state callback runs on the
// peer connection's thread ("sd-rtc") and touches only its session's key-frame flag. Fields
// marked "guarded by mu" are read and written under mu, held only briefly and never across
// a network write, a page call or a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform_factory.h"
#include "app/startup.h"
#include "app/switches.h"
#include "base/context.h"
#include "base/env.h"
#include "base/signal.h"
#include "base/task_runner.h"
#include "consent/consent_notice.h"
#include "consent/consent_state.h"
#include "consent/consent_stop.h"
#include "protocol/frame.h"
#include "protocol/session_events.h"
#include "protocol/ws_conn.h"
#include "recorder/recorder.h"
#include "relay/relay_route.h"
#include "relay/route_trial.h"
#include "rtc/webrtc_session.h"
#include "screen/frame_sender.h"
#include "screen/jpeg_encoder.h"
#include "screen/negotiate.h"
#include "screen/send_loop.h"
#include "screen/source.h"
#include "session/client_session.h"
#include "session/quality_config.h"
#include "session/reconnect.h"
#include "telemetry/collector.h"
#include "telemetry/tracer.h"
#include "ui/ui_sink.h"

namespace sd {

// Reboot-survive state; guarded by App::mu.
struct rebootState {
  bool keep = false;
  std::string armPendingCode;
  bool enabled = false;
  bool resume = false;
  int scope = 0;  // 0 user, 1 machine
  bool serviceManaged = false;
};

// What NewApp takes from its surroundings; tests replace the environment and the
// platform.
struct AppConfig {
  Lookup env = osLookup();
  // Makes the capture source, input injection, clipboard and sleep blocker and opens URLs
  // (none: the X11 desktop).
  std::shared_ptr<Platform> platform = std::make_shared<X11Platform>();
  // Wall clock for the ping latency; default the system clock.
  std::function<std::chrono::system_clock::time_point()> wallClock;
  // The WebRTC path's peer-connection settings (none: the build's STUN server, and
  // loopback ICE when the service is reached on a loopback address).
  std::optional<rtc::Config> webrtc;
};

struct Message;

class App {
 public:
  explicit App(AppConfig cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- lifecycle ---
  // Ends the session and releases every resource; only the first call does anything.
  void shutdown(bool sendQuit);
  // Starts a session with a six-digit code: one connection run, or supervision when the
  // customer asked to keep the session.
  void connect(const std::string& code, bool keep);
  // disableRebootSurvive, shutdown, then terminate of the user interface.
  void requestExit(bool sendQuit);
  void openChat();
  // Opens `url` through the platform (the system's URL opener); does not wait.
  void openBrowser(const std::string& url);

  // The user interface; replaced by the window run or the headless run.
  std::shared_ptr<uiSink> getUI() const { return ui.load(); }
  void setUI(std::shared_ptr<uiSink> sink) { ui.store(std::move(sink)); }

  const Lookup& env() const { return cfg_.env; }
  const AppConfig& config() const { return cfg_; }

  // --- user interface ---
  std::atomic<std::shared_ptr<uiSink>> ui;

  // --- session state (control channel) ---
  std::atomic<bool> wsTerminal{false};
  std::atomic<bool> wsJoined{false};
  std::atomic<bool> closing{false};

  // --- control channel (app/connection.cpp) ---
  // One connection from dial to close, under `parent` (default: the application's context).
  WsRunResult runWebSocket(ContextPtr parent = nullptr);
  // Dispatch of one decoded message, on the read loop.
  void handleMessage(const Message& m);
  // The "Operation" members that are not commands.
  void handleOperation(const Message& m);
  // A latency sample in seconds for the current connection's collector.
  void recordRTT(double seconds);
  // Releases every button and key the operator still holds (at a connection's end).
  void releasePressedInputs();
  // Sends {"type":"Response","number_of_monitors":N} with the last seen display count.
  void sendMonitorCount();
  // Parses the server's quality configuration and keeps it (or logs why not).
  void storeQualityConfig(std::string_view raw);
  // Repeats connection runs until the session ends (keep request or resume).
  void superviseWS(Clock::duration joinLimit, Clock::duration overallLimit,
                   ContextPtr parent = nullptr);
  // The reboot window from the server when there is one, else `joinLimit`.
  Clock::duration effectiveGiveUp(Clock::duration joinLimit);
  // Asks the version-check endpoint whether this version may be used.
  bool checkVersion();
  // checkVersion, and for an outdated (or unverifiable) version the error in the page and
  // the download page in the browser; nothing when the check ended because appCtx did
  // (the application is shutting down). Blocks: run it on a task.
  void runVersionCheck();
  // Where the session's events go: the page of the current user interface (made by the
  // constructor; tests may replace it before the first connection).
  std::shared_ptr<SessionEvents> events;

  // Guarded by mu: the current connection's session (none between connections). Its
  // periodic and deferred work (metadata, telemetry, negotiation time-out, caps, cursor
  // mode, route reports) runs on its runner, one task at a time. Never let the last
  // reference go under mu (the session joins threads when it goes).
  ClientSessionPtr session;
  // The current session, read under mu.
  ClientSessionPtr currentSession();
  // Posts `fn` to the current session's runner; false when there is none or it is full.
  bool postConnTask(std::move_only_function<void()> fn);
  // Guarded by mu: the server's quality settings.
  qualityConfig qualityCfg;
  // The number of displays the capture sees; set by the capture source (none: 0).
  std::function<int()> numDisplays;

  // --- reboot survival ---
  rebootState reboot;
  bool secureDesktopOn = false;
  bool rebootResumeOn = false;
  // Copy of the reboot state under mu.
  rebootState rebootSnapshot();
  // Resume information from the server's "Sys" message.
  void onResumeInfo(const std::string& token, int64_t windowMs);
  void persistArmedState();
  // Clears the keep request and any armed or resumed state (file and autostart entry).
  void disableRebootSurvive();
  // The supervised session gave up or was refused.
  void onSessionEnded();
  // Removes the autostart entry and the saved state of the user scope.
  void abortResume();
  // The gate flags (reboot resume, secure desktop) of a saved state that is to be resumed.
  std::pair<bool, bool> persistedResumeGates(const std::string& code);
  // Takes the saved state (or the handed-over code) for a resume; none when there is
  // nothing to resume.
  std::optional<std::string> prepareResume(const std::string& code);

  // --- consent ---
  // The customer's approvals and revocations (called by the window's bindings only).
  void approveShare();
  void approveControl();
  // Withdraw the permission and stop it safely; true when the stop completed in 3 s.
  bool revokeShare();
  bool revokeControl();
  // A share stop is pending, or (shareOnly false) a stop of either scope.
  bool stopPendingFor(bool shareOnly);
  bool stopPendingLocked(bool shareOnly) const;  // caller holds mu
  // Asks the current share session to stop and waits for it; true when none runs.
  bool stopCapture(Clock::duration timeout);
  // Aborts the current share session (cancelling its writes, which ends the connection).
  bool abortCapture(Clock::duration timeout);
  // The stop protocol: true when the stop of `scope` completed within `timeout`.
  bool beginConsentStop(stopScope scope, Clock::duration timeout);
  // Called before every connection attempt; false means the attempt must not be made.
  bool prepareConsentForNewConnection();
  // Waits without limit until no stop of `scope` is pending.
  void awaitConsentStopped(stopScope scope);
  void releaseConsentPressed(const std::vector<bool>& buttons,
                             const std::vector<std::string>& names);
  // Consent notices and the page's consent panel. A notifier for a connection reports the
  // gate's state through `ctx`'s writes to `writer`.
  std::shared_ptr<consentNotifier> makeConsentNotifier(ContextPtr ctx,
                                                       std::shared_ptr<consentNoticeWriter> writer);
  void bindConsentNotifier(const std::string& clientId);
  void sendConsentNotice();
  void refreshConsentUI();
  // The consent panel's state now.
  ConsentView consentViewNow();
  void notifyConsentUI();
  // Queues applyConsentGate(...) for the page (its initial consent state).
  void queueConsentGate();

  // The gate: made by NewApp and kept for the process.
  std::unique_ptr<consentState> consent;
  // Guarded by mu: the current send run and the pending stops (at most one per scope).
  // (The consent notifier of a connection is its session's; its lock comes before mu.)
  std::shared_ptr<shareSession> shareSess;
  std::map<stopScope, std::shared_ptr<consentStop>> stops;
  // Release of a button / key the operator still holds at a stop (guarded by mu). NewApp
  // points them at the button-up and key-up of `input`.
  std::function<void(bool right)> releaseMouse;
  std::function<void(const std::string& name)> releaseKey;
  // Starts a screen send run when a connection is established and when share is
  // approved. NewApp installs startCaptureRun; tests may replace it.
  std::function<void()> startCapture;

  // The one worker that switches desktops for the operator ("spaces"); a few switches may
  // wait, more are dropped. spacesFull: the last one was dropped (logged once per run).
  std::unique_ptr<TaskRunner> spaces;
  std::atomic<bool> spacesFull{false};

  // --- start-up values ---
  std::string deskSecret;  // no use on this platform
  Endpoints ep;

  // --- connection-related fields, guarded by mu ---
  std::mutex mu;
  std::once_flag shutdownOnce;
  std::string joinCode;
  std::string resumeToken;
  int64_t rebootWindowMs = 0;
  std::string myId;

  // --- screen sending ---
  int qualityLevel = 1;
  int qualityLevelMax = 3;
  int currentMonitor = 0;
  int numberOfMonitors = 0;
  int previousNumberOfMonitors = 0;
  std::chrono::system_clock::time_point screenshotTime;
  std::chrono::system_clock::time_point sessionStart;
  std::atomic<int64_t> lastInputAt{0};
  std::atomic<int64_t> inputBoostDeadline{0};
  std::atomic<bool> tileResetSubmit{false};
  bool inputSnapshot = false;  // SORVEL_SCK_INPUT_SNAPSHOT
  std::optional<std::chrono::milliseconds> staleFrameThreshold;

  // --- codec negotiation, send run, frame sending, cursor mode (app/codec_negotiation.cpp,
  // app/send_run.cpp, app/frame_sending.cpp) ---
  // Makes the send loop's H.264 encoder (the platform's); empty when no encoder opens on
  // this machine, which the loop treats as an encoder that failed to start, and then H.264
  // is not offered. Set before the first connection.
  H264Factory newH264;
  // SORVEL_ENABLE_H264_NEGOTIATE as read at start-up: whether H.264 may be offered.
  bool h264Negotiate = true;
  // Clocks of the send loop and the frame sender; tests replace them (default: the
  // system's steady clock and a real sleep).
  std::function<Clock::time_point()> monoClock;
  std::function<void(Clock::duration)> pacingSleep;
  Clock::time_point monoNow() const { return monoClock ? monoClock() : Clock::now(); }
  std::chrono::system_clock::time_point wallNow() const {
    return cfg_.wallClock ? cfg_.wallClock() : std::chrono::system_clock::now();
  }

  // A fresh negotiation for a new connection.
  std::shared_ptr<negotiate::Machine> newNegotiation() const;
  // A session for the connection `c` under `cctx`: fresh negotiation and collector.
  ClientSessionPtr newSession(WSConnPtr c, ContextPtr cctx) const;
  // What this client offers in the negotiation: H.264 with an encoder factory and the
  // switch on.
  negotiate::LocalCaps localCaps() const;
  // The default of startCapture: starts a send run if sharing is allowed and none runs.
  void startCaptureRun();
  // The send loop of one share session; returns when the run has ended.
  void sendScreenshots(std::shared_ptr<shareSession> sess, ClientSessionPtr client);
  // Writes one frame after the consent gate passed it; the write duration.
  // Writes one frame on the session's connection after the consent gate passed it; the
  // write duration.
  Result<Clock::duration> sendFrame(ClientSession& s, const transport::Bytes& payload,
                                    uint8_t codec, bool keyframe, const transport::FrameMeta& meta,
                                    uint64_t ptsMS, const SendCtx& sc);
  ContextPtr writeCtx(const ClientSession& s, const SendCtx& sc);
  // The screen metadata in two halves: postMetadata makes the message and hands it to the
  // session's connection without waiting (the session's metadata time then says when it was
  // made; a write that has already failed is its error); finishMetadata waits for the
  // write's end and counts it. sendMetadata does both.
  Result<MetadataWrite> postMetadata(ClientSession& s, const transport::FrameMeta& meta,
                                     int quality);
  Status finishMetadata(ClientSession& s, MetadataWrite& w);
  Status sendMetadata(ClientSession& s, const transport::FrameMeta& meta, int quality);
  // Repeats the last metadata about once a second and prints the frame stats every 30 s,
  // on `r`, until the session ends or is no longer the current one.
  void startMetadataTask(TaskRunner& r, const ClientSessionPtr& s);
  // Announces a negotiation decision (log, telemetry, development banner).
  void finalizeNegotiation(uint8_t codec, std::string_view reason);
  void showActiveCodec(std::string_view name);
  // {"type":"Response","caps":{"codecs":[...]}} with a 5 s write limit.
  void sendCaps(ContextPtr cctx, WSConnPtr c);
  // Decides "timeout" on `r` 3 s after the connection unless the viewer's caps came first.
  // `mine` is the connection's machine, taken when the connection posts the time-out.
  void startNegotiateTimeout(TaskRunner& r, ContextPtr cctx,
                             std::shared_ptr<negotiate::Machine> mine);
  // The viewer's "caps" and "decode-fail" commands.
  void onViewerCaps(const std::vector<std::string>& codecs, const std::string& probe);
  void onDecodeFail();
  // {"type":"CursorMode","mode":cursorMode} with a 5 s write limit; after each join.
  void sendCursorMode(ContextPtr cctx, WSConnPtr c);

  // --- relay and alternate paths (app/relay_wiring.cpp) ---
  bool qvideoVerify = false;
  bool qvideoSend = false;
  // The last valid relay assignment, kept across connections until replaced.
  relayAssignmentStore relayAssign;
  // "RelayAssignment": stores it and, when this message stored a valid one, starts the
  // connection's route trial with it.
  void onRelayAssignment(const Message& m);
  // The relay route of a new connection.
  std::shared_ptr<RelayRoute> makeRelayRoute(const WSConnPtr& c, const ContextPtr& cctx);
  bool webrtcOn = false;
  // --- WebRTC path (app/webrtc_path.cpp) ---
  // Settings of every connection's peer connection; fixed by NewApp.
  rtc::Config webrtcCfg;
  // Starts the WebRTC path of the session `s` on a task of its own (at most once per
  // connection); the offer goes out on its connection once ICE gathering is done.
  void startWebRTC(const ClientSessionPtr& s);
  // Ends the WebRTC path of `s` (at its connection's end): closes its peer connection, or
  // cancels a start still under way, which then closes its own.
  void closeWebRTC(ClientSession& s);
  // The operator's "webrtc-answer": applied to the current session's peer connection; with
  // none, or an empty "sdp", nothing happens.
  void applyWebRTCAnswer(const std::string& sdp);

  // --- codec and cursor ---
  std::string forceCodec;
  bool captureCursor = false;
  bool cursorOverlay = false;
  std::string cursorMode = "none";

  // --- telemetry ---
  int verboseMetrics = 0;

  // --- screen pipeline and telemetry (app/telemetry_loop.cpp) ---
  // The capture source and the still-image encoders: made by NewApp, kept for the process.
  std::unique_ptr<capture::Source> capSrc;
  std::unique_ptr<encoder::JPEG> jpegEnc;
  std::unique_ptr<encoder::TileBatch> tileEnc;
  // Receiver of every sent frame (the recorder's tap point when recording).
  std::shared_ptr<transport::FrameSink> frameSink;
  // The per-event trace at verbose-metrics level 3; none otherwise.
  std::unique_ptr<telemetry::Tracer> tracer;
  // Period of the telemetry report.
  Clock::duration telemetryInterval = std::chrono::seconds(60);
  // Sends a report on the session's connection every telemetryInterval, on `r`, until the
  // session ends or is replaced.
  void startTelemetryTask(TaskRunner& r, const ClientSessionPtr& s);
  // The final report at shutdown: 2 s write limit, failures ignored.
  void sendFinalTelemetry(WSConn& c, telemetry::Collector& t);

  // --- idle-sleep blocker ---
  std::unique_ptr<Blocker> sleep;

  // --- input injection and clipboard (src/control) ---
  // Made by NewApp from the configuration's platform and kept for the process (as are
  // capSrc and sleep); every operator command, stop release and clipboard exchange goes
  // through them.
  std::shared_ptr<Input> input;
  std::shared_ptr<Clipboard> clipboard;

  // --- recording (app/recording.cpp) ---
  RecordingSwitches recCfg;
  bool recOn = false;
  // Installed as frameSink: forwards to the current recording's tap, or to nothing.
  std::shared_ptr<recorder::SwitchSink> recSink = std::make_shared<recorder::SwitchSink>();
  recorder::Config recConfig;  // made from recCfg at start
  std::mutex recMu;            // guards recorder
  std::unique_ptr<recorder::Recorder> recorder;
  TaskGroup recordingTasks;  // restartRecording runs; joined at shutdown
  // For a new session code: stops (drains, finalizes) the current recording, then starts
  // one for the new code. Runs on a task of its own.
  void restartRecording();
  // At shutdown: waits for restarts, stops the recorder and joins its threads.
  void stopRecording();
  friend void configureRecording(App& a);

  // --- process lifetime ---
  ContextPtr appCtx;

 private:
  // The connection driver: one connection run or a supervision, on a thread of its own.
  struct ConnectionDriver {
    ContextPtr ctx;
    std::thread thread;
  };
  // Replaces the running driver (cancelled, and joined by the new one before it starts).
  void startDriver(std::function<void(const ContextPtr&)> drive);
  // Waits for the newest driver (which has waited for the ones before it).
  void joinDriver();
  // Closes the current connection if its context was cancelled.
  void closeCancelledConnection();

  bool stopConditionHolds(stopScope scope, Clock::time_point deadline);
  bool completeStop(const std::shared_ptr<consentStop>& stop);
  bool finishStop(const std::shared_ptr<consentStop>& stop, Clock::time_point deadline);
  void watchStop(std::shared_ptr<consentStop> stop);
  void stopConsentForShutdown();
  void shutdownConnection(bool sendQuit);

  AppConfig cfg_;
  std::mutex driverMu_;
  std::shared_ptr<ConnectionDriver> driver_;  // guarded by driverMu_
  TaskGroup sessionTasks;                     // screen send runs
  std::weak_ptr<ClientSession> shareClient_;  // the session of shareSess (guarded by mu)
  TaskGroup consentTasks;                     // stop watchers; joined before the App goes away
  void runWebRTCStart(ClientSessionPtr s, ContextPtr startCtx);
  TaskGroup rtcTasks_;  // WebRTC starts ("sd-rtc-start"), one per connection at most
};

// The WebRTC settings for the service at `ep`: the build's STUN server; a service on a
// loopback address (a local reference service) is reached by loopback ICE, without STUN.
rtc::Config webrtcConfigFor(const Endpoints& ep);

// Builds the App in start-up order, printing each switch line as it takes effect.
std::unique_ptr<App> NewApp(AppConfig cfg = {});

// The headless run: joins `code` and waits for the session's end or a signal.
// SIGINT and SIGTERM must already be blocked in every thread (see blockExitSignals).
void runHeadless(App& app, const std::string& code);

// Blocks SIGINT and SIGTERM for this thread and the threads it starts, so the headless run
// can take them synchronously.
void blockExitSignals();

}  // namespace sd
