/*
 * Repeats connection runs with a growing delay and keeps two time limits, one since the last join
 * and one since the last stable run, both checked only between runs.
 */
#include "session/reconnect.h"

#include <algorithm>

#include "base/log.h"
#include "base/log_format.h"

namespace sd {

void superviseLoop(const SupervisorHooks& h, Clock::duration joinLimit,
                   Clock::duration overallLimit) {
  auto deadline = h.now() + h.effectiveGiveUp(joinLimit);
  auto stableStart = h.now();
  Clock::duration delay = kFirstRetryDelay;
  for (;;) {
    auto started = h.now();
    WsRunResult r = h.run();
    auto lasted = h.now() - started;
    if (h.closing()) return;
    if (r.terminal) {
      logLine("reconnect: サーバーが接続を拒否したため終了します");
      h.sessionEnded();
      return;
    }
    auto limit = h.effectiveGiveUp(joinLimit);
    auto now = h.now();
    if (r.joined) {
      deadline = now + limit;
      // A joined run of 5 s renews the join deadline but not this mark, so a connection that keeps
      // dropping early still reaches the overall limit.
      if (lasted >= kStableRun) stableStart = now;
      delay = kFirstRetryDelay;
    }
    if (now > deadline) {
      logf("reconnect: {} 以内に join できなかったため諦めます", goDuration(limit));
      h.sessionEnded();
      return;
    }
    // A zero overallLimit turns this check off.
    if (overallLimit > Clock::duration::zero() && now - stableStart > overallLimit) {
      logf("reconnect: {} 以内に安定した接続を維持できなかったため諦めます",
           goDuration(overallLimit));
      h.sessionEnded();
      return;
    }
    logf("reconnect: {} 後に再接続します", goDuration(delay));
    h.showReconnecting();
    h.sleep(delay);
    if (h.closing()) return;
    // Without a join the waits are 1, 2, 4, 8, then 10 s.
    delay = std::min<Clock::duration>(delay * 2, kMaxRetryDelay);
  }
}

}  // namespace sd
