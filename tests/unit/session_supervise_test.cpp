#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "session/reconnect.h"

namespace sd {
namespace {

using namespace std::chrono_literals;

std::mutex gLogMu;
std::vector<std::string> gLog;

void captureLine(std::string_view line) {
  std::lock_guard lk(gLogMu);
  gLog.emplace_back(line);
}

// A supervisor driven by a test clock: every run and every sleep only moves the clock.
struct fakeSupervisor {
  Clock::time_point now = Clock::time_point() + 1000h;
  std::vector<Clock::duration> sleeps;
  int runs = 0;
  int ended = 0;
  int reconnecting = 0;
  Clock::duration window = 0s;  // reboot window from the server, 0 = none
  std::function<WsRunResult(int run, Clock::time_point& now)> script;

  SupervisorHooks hooks() {
    SupervisorHooks h;
    h.now = [this] { return now; };
    h.sleep = [this](Clock::duration d) {
      sleeps.push_back(d);
      now += d;
    };
    h.closing = [] { return false; };
    h.run = [this] { return script(runs++, now); };
    h.effectiveGiveUp = [this](Clock::duration l) { return window > 0s ? window : l; };
    h.showReconnecting = [this] { ++reconnecting; };
    h.sessionEnded = [this] { ++ended; };
    return h;
  }
};

class Supervise : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    setLogCapture(captureLine);
  }
  void TearDown() override { setLogCapture(nullptr); }
  std::vector<std::string> log() {
    std::lock_guard lk(gLogMu);
    return gLog;
  }
};

TEST_F(Supervise, UnreachableServerBacksOffAndGivesUpAtTheJoinLimit) {
  fakeSupervisor f;
  f.script = [](int, Clock::time_point& now) {
    now += 50ms;  // a refused dial
    return WsRunResult{false, false, false};
  };
  superviseLoop(f.hooks(), kKeepJoinLimit, kKeepOverallLimit);
  ASSERT_GE(f.sleeps.size(), 6u);
  std::vector<Clock::duration> first(f.sleeps.begin(), f.sleeps.begin() + 6);
  EXPECT_EQ(first, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 10s, 10s}));
  for (size_t i = 4; i < f.sleeps.size(); ++i) EXPECT_EQ(f.sleeps[i], 10s);
  EXPECT_EQ(f.ended, 1);
  EXPECT_EQ(f.reconnecting, static_cast<int>(f.sleeps.size()));
  auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "reconnect: 15m0s 以内に join できなかったため諦めます");
  EXPECT_EQ(lines.front(), "reconnect: 1s 後に再接続します");
  EXPECT_EQ(lines[4], "reconnect: 10s 後に再接続します");
}

TEST_F(Supervise, ShortJoinedRunsMoveTheDeadlineButNotTheStableStart) {
  fakeSupervisor f;
  f.script = [](int, Clock::time_point& now) {
    now += 5s;  // joins, then drops after 5 s
    return WsRunResult{false, true, true};
  };
  auto start = f.now;
  superviseLoop(f.hooks(), kKeepJoinLimit, kKeepOverallLimit);
  EXPECT_EQ(f.ended, 1);
  // Every joined run resets the delay.
  for (auto d : f.sleeps) EXPECT_EQ(d, 1s);
  EXPECT_GT(f.now - start, 60min);
  EXPECT_LT(f.now - start, 61min);
  EXPECT_EQ(log().back(), "reconnect: 1h0m0s 以内に安定した接続を維持できなかったため諦めます");
}

TEST_F(Supervise, LongJoinedRunResetsStableStartAndDelay) {
  fakeSupervisor f;
  // Three refused dials (delays 1, 2, 4), a joined run of 25 s, then refusals again until
  // the session ends.
  f.script = [](int run, Clock::time_point& now) {
    if (run == 3) {
      now += 25s;
      return WsRunResult{false, true, true};
    }
    return WsRunResult{false, false, false};
  };
  auto start = f.now;
  superviseLoop(f.hooks(), 120s, 60s);
  ASSERT_GE(f.sleeps.size(), 6u);
  EXPECT_EQ(f.sleeps[0], 1s);
  EXPECT_EQ(f.sleeps[1], 2s);
  EXPECT_EQ(f.sleeps[2], 4s);
  EXPECT_EQ(f.sleeps[3], 1s);  // back to 1 s after the joined run
  EXPECT_EQ(f.sleeps[4], 2s);
  // Without the reset the 60 s overall limit would have passed 60 s after the start; the
  // joined run moved the stable start to 32 s, so the session lasts past 92 s.
  EXPECT_GT(f.now - start, 92s);
  EXPECT_EQ(log().back(), "reconnect: 1m0s 以内に安定した接続を維持できなかったため諦めます");
}

TEST_F(Supervise, TerminalRunEndsAtOnce) {
  fakeSupervisor f;
  f.script = [](int, Clock::time_point& now) {
    now += 1s;
    return WsRunResult{true, true, false};  // "Err" 404
  };
  superviseLoop(f.hooks(), kKeepJoinLimit, kKeepOverallLimit);
  EXPECT_EQ(f.runs, 1);
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_EQ(f.ended, 1);
  EXPECT_EQ(log(), (std::vector<std::string>{"reconnect: サーバーが接続を拒否したため終了します"}));
}

TEST_F(Supervise, TransientRunIsRetried) {
  fakeSupervisor f;
  // "Err" 409 during a resume closes the connection without marking it terminal; the next
  // run joins and is refused for good.
  f.script = [](int run, Clock::time_point& now) {
    now += 100ms;
    return run == 0 ? WsRunResult{false, true, false} : WsRunResult{true, true, true};
  };
  superviseLoop(f.hooks(), kResumeJoinLimit, kResumeOverallLimit);
  EXPECT_EQ(f.runs, 2);
  EXPECT_EQ(f.sleeps, (std::vector<Clock::duration>{1s}));
  EXPECT_EQ(f.ended, 1);
}

TEST_F(Supervise, RebootWindowReplacesTheJoinLimit) {
  fakeSupervisor f;
  f.window = 30s;
  f.script = [](int, Clock::time_point& now) {
    now += 10ms;
    return WsRunResult{false, false, false};
  };
  superviseLoop(f.hooks(), kResumeJoinLimit, kResumeOverallLimit);
  EXPECT_EQ(log().back(), "reconnect: 30s 以内に join できなかったため諦めます");
}

TEST_F(Supervise, ClosingStopsSilently) {
  fakeSupervisor f;
  bool closing = false;
  f.script = [](int, Clock::time_point& now) {
    now += 10ms;
    return WsRunResult{false, false, false};
  };
  auto h = f.hooks();
  h.closing = [&] { return closing; };
  h.sleep = [&](Clock::duration) { closing = true; };
  superviseLoop(h, kKeepJoinLimit, kKeepOverallLimit);
  EXPECT_EQ(f.runs, 1);
  EXPECT_EQ(f.ended, 0);
}

}  // namespace
}  // namespace sd
