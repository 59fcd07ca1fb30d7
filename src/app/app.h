#pragma once
// The application object: one per process, owner of every session resource. Fields are
// grouped by the component that owns their use; each component adds its group here and
// its steps to NewApp and shutdown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/startup.h"
#include "app/switches.h"
#include "base/context.h"
#include "base/env.h"
#include "platform/sleep_blocker.h"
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
// platform facilities.
struct AppConfig {
  Lookup env = osLookup();
  std::function<std::unique_ptr<Blocker>(bool enabled)> makeSleepBlocker = newSleepBlocker;
  std::function<void(const std::string& url)> openURL;  // default: xdg-open
};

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
  // Starts the system's URL opener with `url` as its one argument; does not wait.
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

  // --- reboot survival ---
  rebootState reboot;
  bool secureDesktopOn = false;
  bool rebootResumeOn = false;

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
  bool stopScreenshot = false;
  int qualityLevel = 1;
  int qualityLevelMax = 3;
  int currentMonitor = 0;
  int numberOfMonitors = 0;
  int previousNumberOfMonitors = 0;
  std::chrono::system_clock::time_point screenshotTime;
  uint16_t seqNum = 0;
  std::chrono::system_clock::time_point sessionStart;
  std::atomic<int64_t> lastInputAt{0};
  std::atomic<int64_t> inputBoostDeadline{0};
  std::atomic<bool> tileResetSubmit{false};
  bool inputSnapshot = false;  // SORVEL_SCK_INPUT_SNAPSHOT
  std::optional<std::chrono::milliseconds> staleFrameThreshold;

  // --- relay and alternate paths ---
  bool qvideoVerify = false;
  bool qvideoSend = false;
  bool webrtcOn = false;

  // --- codec and cursor ---
  std::string forceCodec;
  bool captureCursor = false;
  bool cursorOverlay = false;
  std::string cursorMode = "none";

  // --- telemetry ---
  int verboseMetrics = 0;

  // --- idle-sleep blocker ---
  std::unique_ptr<Blocker> sleep;

  // --- recording ---
  RecordingSwitches recCfg;
  bool recOn = false;

  // --- process lifetime ---
  ContextPtr appCtx;

 private:
  AppConfig cfg_;
};

// Builds the App in start-up order, printing each switch line as it takes effect.
std::unique_ptr<App> NewApp(AppConfig cfg = {});

// The headless run: joins `code` and waits for the session's end or a signal.
// SIGINT and SIGTERM must already be blocked in every thread (see blockExitSignals).
void runHeadless(App& app, const std::string& code);

// Blocks SIGINT and SIGTERM for this thread and the threads it starts, so the headless run
// can take them synchronously.
void blockExitSignals();

}  // namespace sd
