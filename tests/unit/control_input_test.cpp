// The input operations over a recording backend: click counting, drags, key lookup,
// chunked typing, desktop actions.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "control_fixture.h"

namespace sd {
namespace {

using namespace controltest;
using Calls = std::vector<std::string>;

class InputOps : public ::testing::Test {
 protected:
  // Declared before the Input because its initializer uses both the backend and the clock.
  std::shared_ptr<RecordingBackend> be = std::make_shared<RecordingBackend>();
  ManualClock clock;
  Input in{be, clock.fn()};
};

TEST_F(InputOps, ClickCountsRiseToThreeAndStay) {
  for (int i = 0; i < 4; ++i) {
    in.MouseDown(false);
    in.MouseUp(false);
    // Presses are 300ms apart, within the 500ms limit, so the count runs 1, 2, 3 and then stays at
    // 3.
    clock.t += 300ms;
  }
  EXPECT_EQ(be->calls(), (Calls{"ldown 0,0 n=1", "lup 0,0 n=1", "ldown 0,0 n=2", "lup 0,0 n=2",
                                "ldown 0,0 n=3", "lup 0,0 n=3", "ldown 0,0 n=3", "lup 0,0 n=3"}));
}

TEST_F(InputOps, ClickCountRestarts) {
  // Each row breaks one condition and keeps the others: 600ms against a limit of 500ms, 5 pixels
  // against 4, or the other button.
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    int dx;
    bool right;
  } cases[] = {
      {"too late", 600ms, 0, false},
      {"too far", 100ms, 5, false},
      {"other button", 100ms, 0, true},
  };
  for (const auto& c : cases) {
    // A new Input per row, so no click of the row before is remembered; the backend and clock are
    // shared.
    Input fresh{be, clock.fn()};
    be->cursorX = 100;
    fresh.MouseDown(false);
    fresh.MouseUp(false);
    clock.t += c.gap;
    be->cursorX += c.dx;
    be->clear();
    fresh.MouseDown(c.right);
    EXPECT_EQ(fresh.pointerState().clickCount, 1) << c.name;
  }
  // Exactly at the limits the click still counts.
  Input edge{be, clock.fn()};
  be->cursorX = 100;
  edge.MouseDown(false);
  edge.MouseUp(false);
  clock.t += 500ms;
  // 104 - 100 is 4 pixels, after exactly 500ms.
  be->cursorX = 104;
  edge.MouseDown(false);
  EXPECT_EQ(edge.pointerState().clickCount, 2);
}

TEST_F(InputOps, MovesDragOnlyWhileTheDragButtonIsDown) {
  in.MoveMouse(10, 10);
  in.MouseDown(false);
  in.MoveMouse(20, 20);
  in.MouseUp(true);  // a right release does not end a left drag
  in.MoveMouse(30, 30);
  in.MouseUp(false);
  in.MoveMouse(40, 40);
  EXPECT_EQ(be->calls(), (Calls{"move 10,10", "ldown 10,10 n=1", "ldrag 20,20", "rup 20,20 n=1",
                                "ldrag 30,30", "lup 30,30 n=1", "move 40,40"}));
}

TEST_F(InputOps, KeysByNameInAnyCase) {
  in.KeyDown("Shift");
  in.KeyDown("shift");
  in.KeyDown("SHIFT");
  in.KeyUp("Meta");  // not in the table: nothing
  in.KeyPress("Enter");
  auto shift = std::to_string(XK_Shift_L);
  auto enter = std::to_string(XK_Return);
  EXPECT_EQ(be->calls(), (Calls{"kdown " + shift, "kdown " + shift, "kdown " + shift,
                                "kdown " + enter, "kup " + enter}));
}

TEST_F(InputOps, TypesTextInChunksOfTwenty) {
  in.TypeText(std::string(45, 'x'));
  // 45 splits into 20, 20 and 5, and the end is reported once after the last chunk.
  EXPECT_EQ(be->calls(), (Calls{"type 20", "type 20", "type 5", "text end"}));
  be->clear();
  // 19 letters and a two-unit emoji make 21 units. A cut at 20 would split the surrogate pair, so
  // the first chunk stops at 19.
  in.TypeText(std::string(19, 'x') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(be->calls(), (Calls{"type 19", "type 2", "text end"}));
  be->clear();
  in.TypeText("");
  // Empty text does not even produce the "text end" call.
  EXPECT_TRUE(be->calls().empty());
}

TEST_F(InputOps, SpacesActionsAndFailures) {
  CapturedLog log;
  in.SpacesControl("left");
  in.SpacesControl("right");
  // An unknown action is logged and never reaches the backend, so it has no entry in the calls
  // below.
  in.SpacesControl("up");
  // Set after the first actions, which therefore succeed without a log line.
  be->desktopResult = fail("no desktops");
  be->overviewResult = fail("no overview");
  in.SpacesControl("left");
  in.SpacesControl("mission_control");
  EXPECT_EQ(be->calls(), (Calls{"desktop -1", "desktop 1", "desktop -1", "overview"}));
  EXPECT_EQ(CapturedLog::lines(),
            (Calls{"spaces: unknown action \"up\"", "spaces left failed: no desktops",
                   "spaces: mission_control failed: no overview"}));
}

TEST_F(InputOps, ResetForConnectionClearsPointerState) {
  // Leaves a drag, a click time and a count behind, so each check below has something to find if
  // the reset misses it.
  in.MouseDown(true);
  in.resetForConnection();
  PointerState s = in.pointerState();
  EXPECT_FALSE(s.dragging);
  EXPECT_FALSE(s.dragButton);
  EXPECT_FALSE(s.lastClickTime.has_value());
  EXPECT_EQ(s.clickCount, 0);
  EXPECT_EQ(be->calls().back(), "reset keyboard");
}

}  // namespace
}  // namespace sd
