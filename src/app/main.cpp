// SorvelDesk: the customer-side client of the remote-support service.

#include <string>
#include <vector>

#include "app/app.h"
#include "app/process_log.h"
#include "app/resume.h"
#include "app/startup.h"
#include "app/window_run.h"
#include "base/log.h"

int main(int argc, char** argv) {
  using namespace sd;
  Lookup env = osLookup();

  logLine(titleString());
  Endpoints ep = Resolve(env);
  if (auto st = ep.Err(); !st) {
    logLine(st.error().message());
    return 1;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  startupOptions opts = parseStartupArgs(args);
  if (opts.mode == "desk-agent") {
    logLine("--desk-agent is Windows only");
    return 0;
  }
  if (opts.mode == "desk-service") {
    logLine("--desk-service is Windows only");
    return 0;
  }
  // Threads inherit the signal mask of their creator, so the block has to come before NewApp and
  // anything else that may start one; runHeadless then reads these signals from a signalfd.
  if (opts.headless) blockExitSignals();
  if (opts.elevatedHandoff) setupProcessLog(env, "elevated.log", "elevated");

  auto app = NewApp(AppConfig{});
  app->reboot.serviceManaged = opts.serviceManaged;
  app->deskSecret = opts.deskSecret;

  if (opts.elevatedHandoff) {
    // A handed-over gate can only switch a feature on; a missing flag leaves the App's own setting
    // alone.
    if (opts.gateRebootResume && !app->rebootResumeOn) {
      logLine("elevate: 昇格元から再起動後再接続のゲートを引き継ぎます");
      app->rebootResumeOn = true;
    }
    if (opts.gateSecureDesktop && !app->secureDesktopOn) {
      logLine("elevate: 昇格元からセキュアデスクトップのゲートを引き継ぎます");
      app->secureDesktopOn = true;
    }
  }

  std::string resumeCode;
  if (opts.resume) {
    setupProcessLog(env, "resume.log", "resume");
    auto code = resumeEntry(*app, opts.code);
    // No code from resumeEntry means there is nothing to reconnect to, and the process ends
    // normally.
    if (!code) return 0;
    resumeCode = *code;
  }

  if (opts.headless) {
    runHeadless(*app, resumeCode);
    // Covers the returns of runHeadless that do not shut down themselves, such as the session's
    // end; after an exit signal this is the second call.
    app->shutdown(false);
    return 0;
  }
  runWindow(*app, WindowOptions{.startupCode = resumeCode.empty() ? opts.code : resumeCode,
                                .handoff = opts.elevatedHandoff});
  return 0;
}
