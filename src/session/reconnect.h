#pragma once
// Reconnection supervision: connection runs repeated with a back-off while the customer
// asked to keep the session or a resume is in progress, until a join limit or an overall
// limit is reached or the server refuses the session. The loop takes its clock, its sleep
// and the connection run as functions, so it can be driven by a test clock.
//
// Thread contract: the loop runs on the connection driver's thread ("sd-driver"); a newer
// connect or the application's end stops it through its closing check and its sleep.

#include <chrono>
#include <functional>

#include "base/context.h"

namespace sd {

// The outcome of one connection run.
struct WsRunResult {
  bool terminal = false;   // the server refused the session
  bool connected = false;  // the dial succeeded
  bool joined = false;     // the server acknowledged the join during the run
};

inline constexpr Clock::duration kFirstRetryDelay = std::chrono::seconds(1);
inline constexpr Clock::duration kMaxRetryDelay = std::chrono::seconds(10);
// A joined run at least this long counts as stable.
inline constexpr Clock::duration kStableRun = std::chrono::seconds(20);

// Supervisor limits chosen by connect.
inline constexpr Clock::duration kResumeJoinLimit = std::chrono::seconds(120);
inline constexpr Clock::duration kResumeOverallLimit = std::chrono::seconds(600);
inline constexpr Clock::duration kKeepJoinLimit = std::chrono::minutes(15);
inline constexpr Clock::duration kKeepOverallLimit = std::chrono::minutes(60);

struct SupervisorHooks {
  std::function<Clock::time_point()> now;
  // Sleeps for the duration, or less when the application starts closing.
  std::function<void(Clock::duration)> sleep;
  std::function<bool()> closing;
  std::function<WsRunResult()> run;
  // The join limit in force (a reboot window from the server replaces the given one).
  std::function<Clock::duration(Clock::duration joinLimit)> effectiveGiveUp;
  std::function<void()> showReconnecting;
  // Ends the session (onSessionEnded).
  std::function<void()> sessionEnded;
};

// Runs until the application closes or the session ends.
void superviseLoop(const SupervisorHooks& h, Clock::duration joinLimit,
                   Clock::duration overallLimit);

}  // namespace sd
