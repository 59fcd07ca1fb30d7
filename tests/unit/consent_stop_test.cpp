// Approvals, revocations and the stop protocol on a real App, with real threads standing
// in for the send loop and the operator's input.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "consent_fixture.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using namespace consenttest;

// These are log texts of the App that the tests count or wait for. They must change together with
// the App's wording: a check that expects zero lines would go on passing with an outdated text.
const std::string kNotComplete =
    "consent: share の停止が完了していません。新規の送出・入力は起きませんが、進行中の処理が残って"
    "います";
const std::string kDelayedShare =
    "consent: 遅れて share の停止が完了しました（押下の解放と後処理を行いました）";
const std::string kDelayedControl =
    "consent: 遅れて control の停止が完了しました（押下の解放と後処理を行いました）";
const std::string kSharePending =
    "consent: 前の共有の停止が完了していないため、再承認を受け付けません";
const std::string kAnyPending =
    "consent: 前の停止が完了していないため、操作の再承認を受け付けません";
const std::string kAbort =
    "consent: 共有の送出が通常停止で終わらないため中断します（この操作で接続は終了します）";

class ConsentStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::get().start();
    app = makeTestApp();
    // The gate with a clock the test moves (the App's own uses the steady clock).
    app->consent = std::make_unique<consentState>(gateOptions(clock.fn()));
    ui = std::make_shared<RecordingUI>();
    app->setUI(ui);
    releases.install(*app);
    app->consent->setAttached(true);
  }
  void TearDown() override {
    // The App goes first, while the log capture still runs and the clock, UI and release recorder
    // still exist. Left to the member order, the recorder would be destroyed before the App it is
    // installed in.
    app.reset();
    LogLines::get().stop();
  }
  int lines(const std::string& l) { return LogLines::get().count(l); }
  // Reads the map under the App lock because a watcher thread may be removing a finished stop at
  // the same time. Callers must not hold that lock already.
  bool pending(stopScope s) {
    std::lock_guard lk(app->mu);
    return app->stops.contains(s);
  }

  ManualClock clock;
  std::unique_ptr<App> app;
  std::shared_ptr<RecordingUI> ui;
  Releases releases;
};

TEST_F(ConsentStopTest, NewAppStartsWithTheGateClosedWhateverTheEnvironment) {
  // Switch-like names that must not open anything.
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name.starts_with("SORVEL_")) return "1";
    return std::nullopt;
  };
  // SetUp has already made one App, so its start lines are dropped here. Only then does a count of
  // 1 belong to the fresh App.
  LogLines::get().clear();
  auto fresh = makeTestApp(env);
  EXPECT_EQ(lines("consent: 画面を見る・操作するは、お客様の許可の後にだけ行います（端末側のみ。"
                  "オペレータ認証・サーバ認可は含まない）"),
            1);
  ASSERT_TRUE(fresh->consent);
  EXPECT_TRUE(fresh->consent->gateOn());
  EXPECT_EQ(fresh->consent->snapshot(), std::make_pair(false, false));
  EXPECT_FALSE(fresh->consent->isAttached());
  EXPECT_EQ(fresh->consent->approveBlocked(), "オペレーターとつながる前です");
  EXPECT_TRUE(fresh->stops.empty());
  EXPECT_EQ(fresh->shareSess, nullptr);
  fresh->approveShare();  // before the operator is attached
  EXPECT_EQ(lines("consent: オペレーターとつながる前です。画面を見る許可を受け付けません"), 1);
  EXPECT_FALSE(fresh->consent->shareAllowed());
}

TEST_F(ConsentStopTest, ApproveAndRevokeWithNothingInFlight) {
  FakeSendLoop loop(*app);
  app->approveShare();
  EXPECT_TRUE(app->consent->shareAllowed());
  EXPECT_EQ(loop.runs(), 1);
  // The loop runs beside the test, so the first frame has to be waited for, while the number of
  // runs can be read at once after the approval.
  ASSERT_TRUE(eventually([&] { return loop.frames() > 0; }));
  // The first two arguments follow the share and control permissions. The third and fourth are
  // false as long as no stop is pending.
  EXPECT_EQ(ui->last(), "applyConsentState(true, false, false, false, true)");
  app->approveControl();
  EXPECT_EQ(ui->last(), "applyConsentState(true, true, false, false, true)");
  EXPECT_TRUE(app->revokeControl());
  EXPECT_EQ(ui->last(), "applyConsentState(true, false, false, false, true)");
  EXPECT_TRUE(app->revokeShare());
  EXPECT_EQ(ui->last(), "applyConsentState(false, false, false, false, true)");
  EXPECT_FALSE(pending(kStopShare));
  EXPECT_EQ(app->shareSess, nullptr);  // the run is forgotten once its stop completed
  // A new approval (new epoch) starts a new run.
  app->approveShare();
  EXPECT_EQ(app->consent->epoch(), 2u);
  EXPECT_EQ(loop.runs(), 2);
  EXPECT_TRUE(app->revokeShare());
}

TEST_F(ConsentStopTest, RevokingControlWhileAKeyIsHeldReleasesItOnceAndRestartsTheHold) {
  app->approveShare();
  app->approveControl();
  ASSERT_EQ(app->consent->snapshot(), std::make_pair(true, true));
  // The operator's input task: holds a key and the right button, and is still in flight
  // when control is revoked.
  std::atomic<bool> begun{false}, ended{false};
  std::thread input([&] {
    ConsentBracket inFlight = app->consent->beginInput();
    ASSERT_TRUE(inFlight);
    app->consent->noteKeyDown("shift");
    app->consent->noteMouseDown(true);
    // Set only after both presses are noted, so the revocation cannot start before there is
    // something to release.
    begun.store(true);
    std::this_thread::sleep_for(100ms);
    ended.store(true);
    inFlight.release();
  });
  ASSERT_TRUE(eventually([&] { return begun.load(); }));
  EXPECT_TRUE(app->revokeControl());
  input.join();
  EXPECT_TRUE(ended.load());  // the stop waited for the input in flight
  EXPECT_EQ(releases.keyList(), std::vector<std::string>{"shift"});
  EXPECT_EQ(releases.buttonCount(), 1u);
  // The release restarted the one-second hold.
  clock.advance(500ms);
  // Only 500ms of the one-second hold have passed on the test's clock, so control is refused. The
  // next 500ms make exactly 1s and it is accepted. The real 100ms sleep above does not count
  // towards the hold.
  app->approveControl();
  EXPECT_EQ(lines("consent: 遠隔の入力の直後です。操作する許可を受け付けません"), 1);
  EXPECT_FALSE(app->consent->snapshot().second);
  clock.advance(500ms);
  app->approveControl();
  EXPECT_TRUE(app->consent->snapshot().second);
  // Nothing is pressed any more: a second revocation releases nothing.
  EXPECT_TRUE(app->revokeControl());
  EXPECT_EQ(releases.keyList().size(), 1u);
  EXPECT_EQ(releases.buttonCount(), 1u);
}

TEST_F(ConsentStopTest, BlockedFrameWriteKeepsTheShareStopPendingUntilTheWatcherCompletesIt) {
  FakeSendLoop loop(*app);
  auto writer = std::make_shared<RecordingWriter>();
  auto s = std::make_shared<ClientSession>(nullptr, nullptr, nullptr, nullptr);
  s->setNotifier(app->makeConsentNotifier(nullptr, writer));
  {
    std::lock_guard lk(app->mu);
    app->session = s;
  }
  app->bindConsentNotifier("client-7");
  app->approveShare();
  app->approveControl();
  // Noted without an input bracket, so the key is pressed but no input is in flight. The blocked
  // frame write is then the only thing that keeps the stop from completing.
  app->consent->noteKeyDown("a");
  ASSERT_TRUE(writer->waitState("controlling"));
  loop.holdWrites();
  // Revoking before the loop is really inside a write could find the gate idle and complete at
  // once.
  ASSERT_TRUE(loop.waitInWrite());

  EXPECT_FALSE(app->revokeShare());  // waits its 3 s, then gives up
  EXPECT_EQ(lines(kNotComplete), 1);
  EXPECT_TRUE(pending(kStopShare));
  EXPECT_TRUE(releases.keyList().empty());  // nothing released while work is in flight
  EXPECT_TRUE(writer->waitState("stopping"));
  // A pending share stop sets both the third and the fourth argument, matching the refusal of both
  // approvals below. A pending control stop sets only the fourth.
  EXPECT_TRUE(ui->saw("applyConsentState(false, false, true, true, true)"));

  // Re-approval is refused while the stop is pending, for both permissions.
  clock.advance(5s);
  // The clock has just moved well past the one-second hold, so the pending stop is what refuses
  // this approval.
  app->approveShare();
  EXPECT_EQ(lines(kSharePending), 1);
  app->approveControl();
  EXPECT_EQ(lines(kAnyPending), 1);
  EXPECT_FALSE(app->consent->shareAllowed());
  EXPECT_EQ(loop.runs(), 1);

  // The write finally ends: the watcher completes the stop.
  loop.release();
  // The checks below run as soon as this line appears. They rely on the watcher logging it last,
  // after it has released the key, removed the stop and refreshed the page.
  ASSERT_TRUE(LogLines::get().waitFor(kDelayedShare));
  EXPECT_EQ(lines(kDelayedShare), 1);
  EXPECT_FALSE(pending(kStopShare));
  EXPECT_EQ(releases.keyList(), std::vector<std::string>{"a"});
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->shareSess, nullptr);
  }
  EXPECT_TRUE(writer->waitState("waiting-approval"));
  EXPECT_EQ(ui->last(), "applyConsentState(false, false, false, false, true)");
  // The customer may approve again once the hold after the release has passed.
  clock.advance(1s);
  app->approveShare();
  EXPECT_TRUE(app->consent->shareAllowed());
  EXPECT_EQ(loop.runs(), 2);
  EXPECT_TRUE(app->revokeShare());
}

TEST_F(ConsentStopTest, PendingControlStopRefusesControlButNotShare) {
  app->approveShare();
  app->approveControl();
  ConsentBracket inFlight = app->consent->beginInput();  // an input that does not end in time
  ASSERT_TRUE(inFlight);
  // Withdrawing and stopping are done as two steps here so that the test can choose a 20ms wait.
  // The withdrawal must come first: with control still allowed, new inputs could begin during the
  // wait.
  app->consent->denyControl();
  EXPECT_FALSE(app->beginConsentStop(kStopControl, 20ms));
  EXPECT_TRUE(pending(kStopControl));
  EXPECT_FALSE(pending(kStopShare));
  EXPECT_TRUE(ui->saw("applyConsentState(true, false, false, true, true)"));

  app->approveControl();
  EXPECT_EQ(lines(kAnyPending), 1);
  // A pending control stop does not hold back share approval.
  app->consent->denyShare();
  // The share was withdrawn directly on the gate, which makes no share stop. The open input does
  // not refuse this approval either, since the hold begins when an input ends.
  app->approveShare();
  EXPECT_EQ(lines(kSharePending), 0);
  EXPECT_TRUE(app->consent->shareAllowed());

  inFlight.release();
  // The control approval further down needs two things: the stop gone from the map, which this
  // wait ensures, and the hold since the input's end over, which the clock step provides.
  ASSERT_TRUE(LogLines::get().waitFor(kDelayedControl));
  EXPECT_FALSE(pending(kStopControl));
  clock.advance(1s);
  app->approveControl();
  EXPECT_TRUE(app->consent->snapshot().second);
}

TEST_F(ConsentStopTest, TwoQuickRevocationsMakeOneStop) {
  FakeSendLoop loop(*app);
  app->approveShare();
  app->consent->noteKeyDown("ctrl");
  loop.holdWrites();
  ASSERT_TRUE(loop.waitInWrite());
  std::atomic<int> completed{0};
  std::thread first([&] { completed += app->revokeShare() ? 1 : 0; });
  // The second revocation may start only when the first stop is in the map. Otherwise it could be
  // the one that makes the stop, and nothing would be tested about joining.
  ASSERT_TRUE(eventually([&] { return pending(kStopShare); }));
  std::shared_ptr<consentStop> made;
  {
    std::lock_guard lk(app->mu);
    // This shared pointer keeps the stop alive after the App has dropped it from the map, so that
    // its done signal can still be checked at the end.
    made = app->stops.at(kStopShare);
  }
  std::thread second([&] { completed += app->revokeShare() ? 1 : 0; });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->stops.at(kStopShare), made);  // the second call joined the first stop
  }
  loop.release();
  first.join();
  second.join();
  // Both calls return true although only one stop was made: each waits for that stop, and the
  // write is let go well before their 3 s are over. The key is still released once.
  EXPECT_EQ(completed.load(), 2);
  EXPECT_TRUE(made->done.closed());
  EXPECT_EQ(releases.keyList(), std::vector<std::string>{"ctrl"});
  EXPECT_FALSE(pending(kStopShare));
  for (const auto& l : LogLines::get().all())
    EXPECT_EQ(l.find("停止は後処理"), std::string::npos) << l;
}

TEST_F(ConsentStopTest, NewConnectionWithNothingSharedIsReadyAtOnce) {
  EXPECT_TRUE(app->prepareConsentForNewConnection());
  EXPECT_FALSE(app->consent->isAttached());
  EXPECT_FALSE(pending(kStopShare));
  EXPECT_EQ(releases.buttonCount(), 0u);
}

TEST_F(ConsentStopTest, NewConnectionStopsARunningShare) {
  FakeSendLoop loop(*app);
  app->approveShare();
  app->approveControl();
  app->consent->noteMouseDown(false);
  EXPECT_TRUE(app->prepareConsentForNewConnection());
  EXPECT_EQ(app->consent->snapshot(), std::make_pair(false, false));
  EXPECT_FALSE(app->consent->isAttached());
  EXPECT_EQ(releases.buttons, std::vector<bool>{false});
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->shareSess, nullptr);
}

TEST_F(ConsentStopTest, NewConnectionAbortsAStuckShare) {
  FakeSendLoop loop(*app);
  app->approveShare();
  std::shared_ptr<shareSession> sess;
  {
    std::lock_guard lk(app->mu);
    // The App forgets the run when its stop completes, so the test keeps its own pointer to look
    // at the abort and the cancelled context afterwards.
    sess = app->shareSess;
  }
  loop.holdWrites(/*honourCancel=*/true);
  ASSERT_TRUE(loop.waitInWrite());
  // The order is a normal stop that times out, logged as not complete, then the abort. Its cancel
  // ends the held write, so the stop completes and the new connection may go ahead.
  EXPECT_TRUE(app->prepareConsentForNewConnection());  // 3 s, then the abort ends the write
  EXPECT_EQ(lines(kNotComplete), 1);
  EXPECT_EQ(lines(kAbort), 1);
  EXPECT_TRUE(sess->aborted());
  EXPECT_TRUE(sess->ctx->done());
  EXPECT_FALSE(pending(kStopShare));
  EXPECT_EQ(lines("consent: 前の共有が止まらないため、この接続への移行を見送ります"), 0);
}

TEST_F(ConsentStopTest, ShutdownWithAStuckShareAbortsItAndWaits) {
  FakeSendLoop loop(*app);
  app->approveShare();
  app->consent->noteKeyDown("alt");
  loop.holdWrites(/*honourCancel=*/false);  // even the abort does not end this write
  ASSERT_TRUE(loop.waitInWrite());
  // Shutdown cannot return before the held write ends, and it is this test that ends it. Called on
  // the test's own thread it would block for good.
  std::thread shut([&] { app->shutdown(true); });
  const std::string waiting =
      "consent: share の停止の後処理（進行中の入力の完了と押下の解放）を待っています";
  ASSERT_TRUE(LogLines::get().waitFor(waiting, 60s));
  EXPECT_EQ(lines(kAbort), 1);
  EXPECT_TRUE(releases.keyList().empty());
  // Shutdown goes on waiting during this time, which gives it a chance to log the waiting line
  // again. The count of 1 below shows that it does not.
  std::this_thread::sleep_for(50ms);
  loop.release();
  shut.join();
  EXPECT_TRUE(app->closing.load());
  EXPECT_EQ(lines(waiting), 1);  // once per call, however long it waits
  EXPECT_EQ(releases.keyList(), std::vector<std::string>{"alt"});
  EXPECT_FALSE(pending(kStopShare));
  EXPECT_FALSE(app->consent->shareAllowed());
}

TEST_F(ConsentStopTest, PageGetsItsInitialConsentStateOnItsThread) {
  app->queueConsentGate();
  EXPECT_EQ(ui->dispatched(), 1);
  // After the leading argument come the same five values that applyConsentState gets, so a newly
  // loaded page starts from the state that later refreshes update.
  EXPECT_EQ(ui->last(), "applyConsentGate(true, false, false, false, false, true)");
  app->approveShare();
  app->approveControl();
  app->queueConsentGate();
  EXPECT_EQ(ui->last(), "applyConsentGate(true, true, true, false, false, true)");
}

TEST_F(ConsentStopTest, HeadlessSinkLogsTheRefresh) {
  app->setUI(std::make_shared<headlessUI>());
  app->refreshConsentUI();
  EXPECT_EQ(lines("ui(headless): applyConsentState(false, false, false, false, true)"), 1);
}

// The revoking call, its watcher and shutdown race for the same stop; the pressed inputs
// must be released exactly once every time.
TEST(ConsentStopRace, ReleaseHappensOnceWhoeverCompletes) {
  LogLines::get().start();
  // The fixed seed gives the same series of delays on every run. Which thread wins a round still
  // depends on scheduling.
  std::mt19937 rng(12345);
  constexpr int kRounds = 100;
  int watcherCompletions = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LogLines::get().clear();
    auto app = makeTestApp();
    Releases releases;
    releases.install(*app);
    app->consent->setAttached(true);
    {
      FakeSendLoop loop(*app);
      app->approveShare();
      app->approveControl();
      ASSERT_EQ(app->consent->snapshot(), std::make_pair(true, true));
      app->consent->noteKeyDown("a");
      app->consent->noteKeyDown("b");
      app->consent->noteMouseDown(true);
      loop.holdWrites();
      ASSERT_TRUE(loop.waitInWrite());

      // The wait is 0 to 3999 microseconds and the write is let go after 0 to 5999. With 3000 and
      // 500 the revoking call can complete the stop itself; with 1000 and 5000 it gives up first
      // and leaves the stop to the watcher or to shutdown.
      auto revokeWait = std::chrono::microseconds(rng() % 4000);
      auto releaseAfter = std::chrono::microseconds(rng() % 6000);
      std::thread revoker([&] {
        app->consent->denyShare();
        app->beginConsentStop(kStopShare, revokeWait);
      });
      std::thread shutter([&] { app->shutdown(false); });
      std::this_thread::sleep_for(releaseAfter);
      loop.release();
      revoker.join();
      shutter.join();
    }
    auto keys = releases.keyList();
    // The order of the releases is not part of the rule, only that each key comes up once. A
    // double release would show as a longer list.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(releases.buttonCount(), 1u);
    {
      std::lock_guard lk(app->mu);
      EXPECT_TRUE(app->stops.empty());
      EXPECT_EQ(app->shareSess, nullptr);
    }
    // Done by hand for two reasons: a watcher may log its line until it is joined, and the count
    // below must include it. Also, the recorder is declared after the App and would otherwise be
    // destroyed first.
    app.reset();  // joins any watcher
    watcherCompletions += LogLines::get().count(
        "consent: 遅れて share の停止が完了しました（押下の解放と後処理を行いました）");
  }
  LogLines::get().stop();
  // The number is only recorded with the test result and not checked, because how often the
  // watcher wins depends on the machine. A value of 0 would tell that the rounds never reached
  // that path.
  RecordProperty("watcherCompletions", watcherCompletions);
}

}  // namespace
}  // namespace sd
