// The application's side of the notarised recording: its configuration from the
// switches, a recording per session code, and the stop at shutdown.

#include "app/app.h"
#include "app/persist.h"
#include "base/log.h"
#include "platform/proxy.h"

namespace sd {

void configureRecording(App& a) {
  if (!a.recOn) return;
  recorder::Config& c = a.recConfig;
  c.NotaryURL = a.recCfg.notaryURL;
  c.Org = a.recCfg.org;
  c.OperatorPKHex = a.recCfg.operatorPK;
  c.DataDir = a.recCfg.dir;
  c.ResolveDataDir = [&a]() -> Result<std::string> {
    auto dir = persist::userConfigDir(a.env());
    if (!dir) return fail(dir.error());
    return *dir + "/SorvelDesk/recording";
  };
  c.HTTPClient = std::make_shared<HttpClient>(Func());
  c.Logf = [](std::string_view line) { logLine(line); };
}

void App::restartRecording() {
  if (!recOn) return;
  std::lock_guard lk(recMu);
  if (recorder) {
    recorder->Stop();
    recorder.reset();
  }
  if (appCtx->done()) return;  // shutting down: no new recording
  auto r = recorder::Start(appCtx, recSink, recConfig);
  if (!r) {
    logf("recording: start failed: {}", r.error().message());
    return;
  }
  recorder = std::move(*r);
}

void App::stopRecording() {
  recordingTasks.wait();
  std::lock_guard lk(recMu);
  if (recorder) {
    // Returns once the recording is finalized, even when the process context's end made
    // the recorder's own watcher begin the stop; the reset joins its threads.
    recorder->Stop();
    recorder.reset();
  }
}

}  // namespace sd
