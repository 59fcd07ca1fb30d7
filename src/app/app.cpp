#include "app/app.h"

#include "base/log.h"
#include "ui/page_events.h"

namespace sd {

void configureRecording(App& a);

namespace {

// Desktop switches that may wait behind the one running.
constexpr size_t kSpacesQueue = 4;

}  // namespace

App::App(AppConfig cfg)
    : events(std::make_shared<PageEvents>([this] { return getUI(); })),
      spaces(std::make_unique<TaskRunner>("sd-spaces", kSpacesQueue)),
      cfg_(std::move(cfg)) {
  if (!cfg_.platform) cfg_.platform = std::make_shared<X11Platform>();
}

App::~App() {
  // A desktop switch still queued holds an input bracket of the gate: it ends first.
  spaces->stop();
  joinDriver();
  // Connection drivers and stop watchers reach into the App; none may outlive it.
  sessionTasks.wait();
  consentTasks.wait();
}

std::unique_ptr<App> NewApp(AppConfig cfg) {
  auto app = std::make_unique<App>(std::move(cfg));
  App& a = *app;
  const Lookup& env = a.env();
  Lines lines;
  auto flush = [&lines] {
    for (const auto& l : lines) logLine(l);
    lines.clear();
  };

  // Every sent frame goes to the recording's tap while a recording runs.
  a.frameSink = a.recSink;

  a.appCtx = Context::background();

  Platform& platform = *a.config().platform;
  a.captureCursor = readCaptureCursor(env, lines);
  a.capSrc = platform.makeCapture(env, capture::Options{.ShowsCursor = a.captureCursor});
  a.numDisplays = [src = a.capSrc.get()] { return src->NumDisplays(); };
  flush();

  a.setUI(std::make_shared<headlessUI>());

  auto now = std::chrono::system_clock::now();
  a.numberOfMonitors = a.capSrc->NumDisplays();
  a.screenshotTime = now;
  a.sessionStart = now;

  a.jpegEnc = encoder::NewJPEG();
  a.tileEnc = encoder::NewTileBatch();
  a.newH264 = platform.makeH264();

  a.qualityLevel = 1;
  a.qualityLevelMax = 3;
  a.currentMonitor = 0;
  a.previousNumberOfMonitors = 0;

  a.qvideoVerify = readQvideoVerify(env, lines);
  a.qvideoSend = readQvideoSend(env, lines);
  flush();

  a.cursorOverlay = false;
  a.cursorMode = a.captureCursor ? "embedded" : "none";
  if (a.cursorMode != "none") logf("cursor mode declared to operator: {}", a.cursorMode);

  a.ep = Resolve(env);
  if (!a.ep.IsProduction()) {
    logf("接続先: {} [{}] ({} で上書き)", a.ep.Host, a.ep.Tag(), "SORVEL_RELAY_HOST");
  }

  a.webrtcOn = readWebRTC(env, lines);
  a.webrtcCfg = a.config().webrtc ? *a.config().webrtc : webrtcConfigFor(a.ep);
  a.forceCodec = readForceCodec(env, lines);
  a.h264Negotiate = h264NegotiateEnabled(env);
  a.verboseMetrics = readVerboseMetrics(env, lines);
  if (a.verboseMetrics == 3) {
    auto sinceStart = std::chrono::system_clock::now() - a.sessionStart;
    a.tracer = telemetry::NewTracer(telemetry::stderrWriter(),
                                    telemetry::Tracer::Clock::now() - sinceStart, 8192);
  }
  a.staleFrameThreshold = readStaleFrameThreshold(env, lines);
  a.inputSnapshot = readInputSnapshot(env);
  flush();

  a.sleep = platform.makeSleepBlocker(readPreventSleep(env, lines));
  flush();

  // Input injection and the clipboard: nothing reaches the desktop before control is
  // approved (the consent gate below), but both are made here for the process.
  a.input = platform.makeInput(env);
  a.clipboard = platform.makeClipboard(env);

  a.secureDesktopOn = readSecureDesktop(env, lines);
  a.rebootResumeOn = readRebootResume(env, lines);
  flush();

  // The consent gate: nothing is shared or controlled before the customer approves it in
  // the window. No switch, option or message can approve it.
  a.consent = std::make_unique<consentState>();
  // Buttons and keys the operator still holds at a stop are released through the input
  // layer (a button-up at the cursor, a key-up of the key).
  a.releaseMouse = [&a](bool right) { a.input->MouseUp(right); };
  a.releaseKey = [&a](const std::string& name) { a.input->KeyUp(name); };
  a.startCapture = [&a] { a.startCaptureRun(); };
  a.stops.clear();
  logLine(
      "consent: 画面を見る・操作するは、お客様の許可の後にだけ行います（端末側のみ。オペレータ認証"
      "・サーバ認可は含まない）");

  a.recCfg = readRecordingSwitches(env, lines);
  a.recOn = a.recCfg.on;
  configureRecording(a);
  flush();
  return app;
}

void App::shutdown(bool sendQuit) {
  std::call_once(shutdownOnce, [&] {
    (void)sendQuit;
    closing.store(true);
    // Withdraw share (and control), stop the run and wait until both stops completed.
    stopConsentForShutdown();
    // Detach the connection, send the last messages, close it, cancel its context.
    shutdownConnection(sendQuit);
    if (appCtx) appCtx->cancel();
    stopRecording();
    if (tracer) tracer->Close();
    if (sleep) sleep->Release();
  });
}

void App::requestExit(bool sendQuit) {
  disableRebootSurvive();
  shutdown(sendQuit);
  if (auto u = getUI()) u->terminate();
}

void App::openChat() {
  if (auto u = getUI()) u->eval("revealChat()");
  logLine("Open in-app communication (revealChat)");
}

void App::openBrowser(const std::string& url) {
  cfg_.platform->openURL(url);
}

}  // namespace sd
