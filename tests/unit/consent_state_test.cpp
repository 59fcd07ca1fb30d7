// The consent gate on its own: transitions, epochs, brackets, block reasons and waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "consent/consent_state.h"
#include "consent_gate_fixture.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using consenttest::gateOptions;
using consenttest::ManualClock;

// A gate with an operator attached and a clock the test moves.
struct Gate {
  // The clock is declared before the gate because fn() hands out a lambda that holds the clock's
  // address. Members are built top down and destroyed bottom up, so the clock exists for the
  // gate's whole life; swapping the two would call fn() on an unbuilt clock.
  ManualClock clock;
  consentState g{gateOptions(clock.fn())};
  Gate() { g.setAttached(true); }
};

TEST(ConsentGate, StartsClosedAndNeedsAnAttachedOperator) {
  consentState g;
  EXPECT_TRUE(g.gateOn());
  EXPECT_FALSE(g.shareAllowed());
  EXPECT_EQ(g.snapshot(), std::make_pair(false, false));
  // Epoch 0 means no share approval has been granted yet. The refused approval below leaves it at
  // 0, so the first granted one returns 1.
  EXPECT_EQ(g.epoch(), 0u);
  EXPECT_FALSE(g.isAttached());
  EXPECT_EQ(g.approveBlocked(), "オペレーターとつながる前です");
  EXPECT_EQ(g.approveShare(), std::nullopt);
  EXPECT_EQ(g.epoch(), 0u) << "a refused approval leaves the epoch";
  EXPECT_FALSE(g.shareAllowed());
  EXPECT_FALSE(g.beginSend());
  EXPECT_FALSE(g.beginInput());
  g.setAttached(true);
  EXPECT_EQ(g.approveBlocked(), "");
  EXPECT_EQ(g.approveShare(), uint64_t{1});
  g.setAttached(false);
  EXPECT_FALSE(g.isAttached());
  // Without the attachment requirement the operator always counts as attached.
  consentState loose(gateOptions(nullptr, 1s, false));
  EXPECT_TRUE(loose.isAttached());
  EXPECT_EQ(loose.approveShare(), uint64_t{1});
}

TEST(ConsentGate, ApprovalHoldAfterRemoteInput) {
  // How long after the end of remote input (or a release at a stop) an approval is tried.
  struct Case {
    const char* name;
    bool release;  // noteRemoteRelease instead of an input bracket
    Clock::duration after;
    const char* reason;
  } cases[] = {
      {"input, at once", false, 0ms, "遠隔の入力の直後です"},
      {"input, 500ms", false, 500ms, "遠隔の入力の直後です"},
      {"input, 999ms", false, 999ms, "遠隔の入力の直後です"},
      {"input, 1s", false, 1s, ""},
      {"input, 2s", false, 2s, ""},
      {"release, 500ms", true, 500ms, "遠隔の入力の直後です"},
      {"release, 1s", true, 1s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate t;
    // Share comes first because control cannot be approved without it, and it must come before the
    // remote input, which would start the hold.
    ASSERT_TRUE(t.g.approveShare().has_value());
    if (c.release) {
      t.g.noteRemoteRelease();
    } else {
      ASSERT_TRUE(t.g.approveControl());
      ASSERT_TRUE(t.g.beginInput());  // the guard ends the bracket at once
      // Control has to be withdrawn again, since approveControl() also returns false when control
      // is already approved. Without this the 1s and 2s input cases would fail for that reason and
      // not because of the hold.
      t.g.denyControl();
    }
    t.clock.advance(c.after);
    EXPECT_EQ(t.g.approveBlocked(), c.reason);
    // The table has one column for both checks: an empty reason means the approval must succeed.
    // The hold ends exactly at its length, so 999ms after the input is refused and 1s is accepted.
    EXPECT_EQ(t.g.approveControl(), std::string(c.reason).empty());
  }
}

TEST(ConsentGate, HoldOfZeroNeverBlocks) {
  ManualClock clock;
  consentState g(gateOptions(clock.fn(), 0s));
  g.setAttached(true);
  // The clock is not moved after this, so the elapsed time is exactly 0. That is already enough
  // for a hold of 0s, just as 1s is enough for a hold of 1s.
  g.noteRemoteRelease();
  EXPECT_EQ(g.approveBlocked(), "");
}

TEST(ConsentGate, ShareEpochsOnlyGrow) {
  Gate t;
  EXPECT_EQ(t.g.approveShare(), uint64_t{1});
  EXPECT_EQ(t.g.approveShare(), std::nullopt);
  EXPECT_EQ(t.g.epoch(), 1u) << "a refused approval leaves the epoch";
  EXPECT_TRUE(t.g.epochMatches(1));
  t.g.denyShare();
  // Withdrawing leaves the number at 1, yet epochMatches(1) turns false. A match needs both the
  // right number and a live permission, so work that only compared epoch() would miss a
  // withdrawal.
  EXPECT_EQ(t.g.epoch(), 1u);
  EXPECT_FALSE(t.g.epochMatches(1));  // withdrawn
  EXPECT_EQ(t.g.approveShare(), uint64_t{2});
  EXPECT_FALSE(t.g.epochMatches(1));  // work of the old approval may not continue
  EXPECT_TRUE(t.g.epochMatches(2));
}

TEST(ConsentGate, ControlRequiresShare) {
  Gate t;
  EXPECT_FALSE(t.g.approveControl());  // no direct waiting -> controlling
  ASSERT_TRUE(t.g.approveShare().has_value());
  EXPECT_TRUE(t.g.approveControl());
  EXPECT_FALSE(t.g.approveControl());  // already approved
  EXPECT_EQ(t.g.snapshot(), std::make_pair(true, true));
  EXPECT_TRUE(t.g.controlEpochMatches(1));
  t.g.denyControl();
  EXPECT_EQ(t.g.snapshot(), std::make_pair(true, false));
  EXPECT_FALSE(t.g.controlEpochMatches(1));
  // Control has its own count: this second control approval gives control epoch 2 while share is
  // still in its first approval.
  ASSERT_TRUE(t.g.approveControl());
  EXPECT_TRUE(t.g.controlEpochMatches(2));
  t.g.denyShare();  // withdrawing share withdraws control
  EXPECT_EQ(t.g.snapshot(), std::make_pair(false, false));
  EXPECT_FALSE(t.g.controlEpochMatches(2));
  EXPECT_FALSE(t.g.approveControl());
  ASSERT_TRUE(t.g.approveShare().has_value());
  EXPECT_EQ(t.g.snapshot(), std::make_pair(true, false));  // control is not restored
}

TEST(ConsentGate, BracketsFollowThePermissions) {
  // Which begins succeed in each permission state.
  struct Case {
    const char* state;
    bool share, control;
    bool send, input, controlSend;
  } cases[] = {
      {"waiting", false, false, false, false, false},
      {"sharing", true, false, true, false, false},
      {"controlling", true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Gate t;
    if (c.share) {
      ASSERT_TRUE(t.g.approveShare().has_value());
    }
    if (c.control) {
      ASSERT_TRUE(t.g.approveControl());
    }
    // This bracket stays open until the end of the round, so the inputs-only waits below also show
    // that an open send does not disturb them.
    ConsentBracket send = t.g.beginSend();
    EXPECT_EQ(bool(send), c.send);
    EXPECT_EQ(t.g.waitQuiesce(0s, true, false), !c.send);  // a refused begin does not count
    {
      // The inner block ends the input before the control send begins. Both count as inputs for
      // waitQuiesce(), so an input left open would keep the gate busy and hide whether the control
      // send was counted.
      ConsentBracket input = t.g.beginInput();
      EXPECT_EQ(bool(input), c.input);
      EXPECT_EQ(t.g.waitQuiesce(0s, false, true), !c.input);
    }
    ConsentBracket controlSend = t.g.beginControlSend();
    EXPECT_EQ(bool(controlSend), c.controlSend);
    // A fresh gate per case makes the control epoch 1 after its single approval. A refused bracket
    // carries 0, which no granted approval uses.
    EXPECT_EQ(controlSend.epoch(), c.controlSend ? 1u : 0u);
    EXPECT_EQ(t.g.waitQuiesce(0s, false, true), !c.controlSend);
    controlSend.release();
    send.release();
    EXPECT_TRUE(t.g.waitQuiesce(0s, true, true));
  }
}

TEST(ConsentGate, EachBracketEndsExactlyOnceWhateverWayItsGuardGoes) {
  Gate t;
  ASSERT_TRUE(t.g.approveShare().has_value());
  ASSERT_TRUE(t.g.approveControl());
  ConsentBracket a = t.g.beginSend();
  // The end of the work must travel with the guard. If both guards ended it, the count would drop
  // twice for one begin.
  ConsentBracket moved = std::move(a);  // the moved-from guard ends nothing
  EXPECT_FALSE(a);
  EXPECT_FALSE(t.g.waitQuiesce(0s, true, false));
  moved.release();
  moved.release();  // a second release ends nothing
  EXPECT_TRUE(t.g.waitQuiesce(0s, true, true));
  {
    ConsentBracket input = t.g.beginInput();
    ConsentBracket other = t.g.beginControlSend();
    // Two brackets are open before this line and one after it: the control send is ended and the
    // input lives on in "other". The next check finds that input still counted, and the end of the
    // block ends it.
    other = std::move(input);  // assignment ends the control send it replaces
    EXPECT_FALSE(t.g.waitQuiesce(0s, false, true));
  }
  EXPECT_TRUE(t.g.waitQuiesce(0s, true, true));
  // One begin is now enough to be busy: no end was counted twice, no credit is left behind.
  ConsentBracket send = t.g.beginSend();
  ASSERT_TRUE(send);
  EXPECT_FALSE(t.g.waitQuiesce(0s, true, false));
  ConsentBracket input = t.g.beginInput();
  ASSERT_TRUE(input);
  EXPECT_FALSE(t.g.waitQuiesce(0s, false, true));
}

TEST(ConsentGate, ClipboardBracketDoesNotStartTheHold) {
  Gate t;
  ASSERT_TRUE(t.g.approveShare().has_value());
  ASSERT_TRUE(t.g.approveControl());
  // The bracket is a temporary, so it has ended by the end of this statement. It needs control
  // like an input does, but its end does not mark the time of remote input.
  ASSERT_TRUE(t.g.beginControlSend());
  t.g.denyControl();
  EXPECT_EQ(t.g.approveBlocked(), "");
  EXPECT_FALSE(t.g.beginControlSend());
  // The clock has not moved since the control send, so this approval only succeeds because no hold
  // was started.
  ASSERT_TRUE(t.g.approveControl());
  ASSERT_TRUE(t.g.beginInput());
  EXPECT_EQ(t.g.approveBlocked(), "遠隔の入力の直後です");
}

TEST(ConsentGate, PressedInputsAreTakenOnce) {
  consentState g;
  g.noteMouseDown(false);
  g.noteMouseDown(true);
  g.noteMouseUp(false);
  g.noteKeyDown("shift");
  g.noteKeyDown("");  // ignored
  g.noteKeyDown("a");
  g.noteKeyUp("a");
  g.noteKeyUp("");
  // Left over are the button true and "shift", as the button false and "a" went up again. Taking
  // them also empties the record, so a second caller finds nothing to release.
  auto p = g.takePressed();
  EXPECT_EQ(p.buttons, std::vector<bool>{true});
  EXPECT_EQ(p.names, std::vector<std::string>{"shift"});
  auto again = g.takePressed();
  EXPECT_TRUE(again.buttons.empty());
  EXPECT_TRUE(again.names.empty());
}

TEST(ConsentGate, ZeroTimeoutWaitLooksOnce) {
  Gate t;
  ASSERT_TRUE(t.g.approveShare().has_value());
  EXPECT_TRUE(t.g.waitQuiesce(0s, true, true));
  ConsentBracket send = t.g.beginSend();
  ASSERT_TRUE(send);
  EXPECT_FALSE(t.g.waitQuiesce(0s, true, true));
  // A negative timeout behaves like zero: one look, no waiting.
  EXPECT_FALSE(t.g.waitQuiesce(-1s, true, false));
  EXPECT_TRUE(t.g.waitQuiesce(0s, false, true));  // a send does not hold an inputs-only wait
  send.release();
  EXPECT_TRUE(t.g.waitQuiesce(0s, true, true));
}

TEST(ConsentGate, WaitEndsWhenAnotherTaskEndsItsWork) {
  Gate t;
  ASSERT_TRUE(t.g.approveShare().has_value());
  ASSERT_TRUE(t.g.approveControl());
  ConsentBracket send = t.g.beginSend();
  ConsentBracket input = t.g.beginInput();
  ASSERT_TRUE(send);
  ASSERT_TRUE(input);
  // Two waiters share the one-entry signal queue; the poll releases the one that missed
  // the signal.
  std::atomic<int> quiet{0};
  std::thread bounded([&] {
    if (t.g.waitQuiesce(60s, true, true)) quiet.fetch_add(1);
  });
  std::thread unbounded([&] {
    t.g.waitQuiesceUnbounded(true, true);
    quiet.fetch_add(1);
  });
  // The sleep gives both waiters time to start waiting. A waiter that starts late does not break
  // the check, because it cannot count itself while the brackets are open.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(quiet.load(), 0);
  send.release();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(quiet.load(), 0);  // an input is still in flight
  input.release();
  bounded.join();
  unbounded.join();
  EXPECT_EQ(quiet.load(), 2);
}

TEST(ConsentGate, TimedWaitGivesUpWhileBusy) {
  Gate t;
  ASSERT_TRUE(t.g.approveShare().has_value());
  ConsentBracket send = t.g.beginSend();
  ASSERT_TRUE(send);
  // The test's clock never moves here, yet the wait ends, so its timeout must run on real time and
  // not on the clock given to the gate.
  EXPECT_FALSE(t.g.waitQuiesce(30ms, true, false));
}

TEST(ConsentGate, ConcurrentBracketsAndWithdrawalsBalance) {
  // With a hold of 0s the workers' inputs cannot block the toggler's approvals. Any longer hold
  // would refuse some of them and make the final epoch unpredictable.
  consentState g(gateOptions(nullptr, 0s));
  g.setAttached(true);
  ASSERT_TRUE(g.approveShare().has_value());
  ASSERT_TRUE(g.approveControl());
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      while (!stop.load()) {
        // Workers 0 and 2 open sends, workers 1 and 3 open inputs. Each bracket ends within its
        // own pass of the loop, so after the join none can be open.
        if (i % 2 == 0) {
          ConsentBracket send = g.beginSend();
        } else if (ConsentBracket input = g.beginInput()) {
          g.noteKeyDown("k");
          g.noteKeyUp("k");
        }
      }
    });
  }
  std::thread toggler([&] {
    for (int i = 0; i < 200; ++i) {
      g.denyShare();
      g.approveShare();
      g.approveControl();
    }
  });
  toggler.join();
  stop.store(true);
  for (auto& w : workers) w.join();
  EXPECT_TRUE(g.waitQuiesce(0s, true, true));
  // One approval at the start and 200 by the toggler make 201. The toggler is the only thread that
  // changes permissions, so each of its share approvals follows a withdrawal and is granted.
  EXPECT_EQ(g.epoch(), 201u);
}

}  // namespace
}  // namespace sd
