// Input injection against a real X server (Xvfb), seen by an X client that records the
// events it receives.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "control/input.h"
#include "control/x11_input.h"
#include "control_fixture.h"
#include "x_recorder.h"
#include "xvfb.h"

namespace sd {
namespace {

using namespace controltest;
using testing::RecordedEvent;
using Events = std::vector<RecordedEvent>;

// Bits of the state field in X events. X fills that field with the buttons and modifiers as they
// were just before the event, so a press of button 1 does not carry this bit, while a move made
// during the hold does.
constexpr uint16_t kButton1Mask = 0x100;
constexpr uint16_t kControlMask = 0x4;

// A detail of 0 matches events with any detail. It can serve as the wildcard because X numbers its
// buttons from 1.
size_t countKind(const Events& ev, RecordedEvent::Kind k, uint32_t detail = 0) {
  return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), [&](const RecordedEvent& e) {
    return e.kind == k && (detail == 0 || e.detail == detail);
  }));
}

// Gives each test its own server, the backend and Input under test, and a separate X client that
// records what arrives. Events reach that client asynchronously, so tests wait for the last
// expected event before they check the earlier ones.
class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.running());
    rec = std::make_unique<testing::XRecorder>(xvfb.display(), 4);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use rec without
    // a null check.
    ASSERT_TRUE(rec->ready());
  }
  // Presses and releases of key events with this keysym, in order, as "P"/"R".
  std::string keyTrace(uint32_t keysym) {
    // Other event kinds with this keysym add nothing; a key tapped twice gives "PRPR".
    std::string out;
    for (const auto& e : rec->events()) {
      if (e.keysym != keysym) continue;
      if (e.kind == RecordedEvent::KeyPress) out += "P";
      if (e.kind == RecordedEvent::KeyRelease) out += "R";
    }
    return out;
  }

  // The order of these members matters: be is initialised from xvfb.display() and in from be.
  // Destruction runs in reverse, so the recorder and the backend go before their server.
  testing::Xvfb xvfb{1440, 900};
  std::shared_ptr<X11InputBackend> be = std::make_shared<X11InputBackend>(xvfb.display());
  Input in{be};
  std::unique_ptr<testing::XRecorder> rec;
};

TEST_F(X11Input, MovesTheRealPointer) {
  in.MoveMouse(1439, 899);
  EXPECT_EQ(in.inputCursorPos(), std::make_pair(1439, 899));
  in.MoveMouse(-50, 100000);  // outside the screen: the server keeps it on the screen
  EXPECT_EQ(in.inputCursorPos(), std::make_pair(0, 899));
  in.MoveMouse(700, 400);
  // Looks at the last event only, so the motions from the two earlier moves cannot end the wait.
  ASSERT_TRUE(rec->waitFor([](const Events& ev) {
    return !ev.empty() && ev.back().kind == RecordedEvent::Motion && ev.back().x == 700 &&
           ev.back().y == 400;
  }));
}

TEST_F(X11Input, PressDragReleaseArriveInOrder) {
  in.MoveMouse(100, 100);
  in.MouseDown(false);
  in.MoveMouse(200, 150);
  in.MouseUp(false);
  ASSERT_TRUE(rec->waitFor(
      [](const Events& ev) { return countKind(ev, RecordedEvent::ButtonRelease) == 1; }));
  Events seq;
  for (const auto& e : rec->events()) {
    // Drops the motion to x 100 that came before the press, which leaves press, drag and release.
    if (e.kind != RecordedEvent::Motion || e.x == 200) seq.push_back(e);
  }
  ASSERT_EQ(seq.size(), 3u);
  EXPECT_EQ(seq[0].kind, RecordedEvent::ButtonPress);
  EXPECT_EQ(seq[0].detail, 1u);
  EXPECT_EQ(seq[0].x, 100);
  EXPECT_EQ(seq[1].kind, RecordedEvent::Motion);
  EXPECT_TRUE(seq[1].state & kButton1Mask) << "the move is a drag";
  EXPECT_EQ(seq[2].kind, RecordedEvent::ButtonRelease);
  EXPECT_EQ(seq[2].x, 200);
  EXPECT_EQ(seq[2].y, 150);
  EXPECT_FALSE(in.pointerState().dragging);
}

TEST_F(X11Input, QuickDoubleClickIsTwoClicks) {
  in.MoveMouse(300, 300);
  for (int i = 0; i < 2; ++i) {
    in.MouseDown(false);
    in.MouseUp(false);
  }
  ASSERT_TRUE(rec->waitFor(
      [](const Events& ev) { return countKind(ev, RecordedEvent::ButtonRelease, 1) == 2; }));
  EXPECT_EQ(countKind(rec->events(), RecordedEvent::ButtonPress, 1), 2u);
  // X has no double-click event: the recorder sees two plain clicks, and the count of 2 comes from
  // Input's own state.
  EXPECT_EQ(in.pointerState().clickCount, 2);
}

TEST_F(X11Input, RightButtonAndWheel) {
  in.MoveMouse(50, 50);
  in.MouseDown(true);
  in.MouseUp(true);
  in.ScrollWheel(-2);  // down
  in.ScrollWheel(1);   // up
  // X reports wheel steps as button clicks, 4 for up and 5 for down, so -2 gives two press and
  // release pairs of button 5. The single step up is sent last, and its release shows that the
  // rest has arrived.
  ASSERT_TRUE(rec->waitFor(
      [](const Events& ev) { return countKind(ev, RecordedEvent::ButtonRelease, 4) == 1; }));
  auto ev = rec->events();
  EXPECT_EQ(countKind(ev, RecordedEvent::ButtonPress, 3), 1u);
  EXPECT_EQ(countKind(ev, RecordedEvent::ButtonPress, 5), 2u);
  EXPECT_EQ(countKind(ev, RecordedEvent::ButtonRelease, 5), 2u);
  EXPECT_EQ(countKind(ev, RecordedEvent::ButtonPress, 4), 1u);
}

TEST_F(X11Input, NamedKeysPressReleaseAndTap) {
  in.KeyDown("Enter");
  in.KeyUp("Enter");
  in.KeyPress("return");
  // Held "command" is Control: a following key arrives with the Control modifier.
  in.KeyDown("command");
  in.KeyPress("c");
  in.KeyUp("command");
  ASSERT_TRUE(rec->waitFor([this](const Events&) { return keyTrace(XK_Control_L) == "PR"; }));
  // One pair comes from KeyDown and KeyUp of "Enter", the other from the tap of "return", which is
  // the same key.
  EXPECT_EQ(keyTrace(XK_Return), "PRPR");
  bool sawCtrlC = false;
  for (const auto& e : rec->events()) {
    if (e.kind == RecordedEvent::KeyPress && e.keysym == XK_c) sawCtrlC = e.state & kControlMask;
  }
  EXPECT_TRUE(sawCtrlC);
}

TEST_F(X11Input, KeysMissingFromTheKeymapUseASpareKeycode) {
  ASSERT_GT(be->spareKeycodes(), 0u);
  in.KeyDown("eisu");  // Eisu_toggle has no key in Xvfb's default map
  // Released under another name on purpose: both names stand for Eisu_toggle, so this must let go
  // of the key that "eisu" pressed.
  in.KeyUp("muhenkan");
  in.KeyPress("kana");
  ASSERT_TRUE(
      rec->waitFor([this](const Events&) { return keyTrace(XK_Hiragana_Katakana) == "PR"; }));
  EXPECT_EQ(keyTrace(XK_Eisu_toggle), "PR");
}

TEST_F(X11Input, TypesAnyUnicodeText) {
  const std::string text = "!\xE3\x81\x82\xF0\x9F\x98\x80 aZ~\xC3\xA9";  // ! あ 😀 space a Z ~ é
  in.TypeText(text);
  // Compares byte counts with >=, so wrong text of sufficient length ends the wait and shows up in
  // the comparison below.
  ASSERT_TRUE(rec->waitFor([&](const Events&) { return rec->typedText().size() >= text.size(); }));
  EXPECT_EQ(rec->typedText(), text);
}

TEST_F(X11Input, TypingManyDifferentCharactersReusesSpareKeycodes) {
  // More distinct characters than spare keycodes: bindings are recycled; every character
  // still arrives as itself when the receiver keeps up.
  std::string text;
  for (char32_t cp = 0x3041; cp < 0x3041 + 40; ++cp) {
    // Builds the three-byte UTF-8 form by hand: U+3041 becomes E3 81 81.
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
    in.TypeText(text.substr(text.size() - 3));
    // Waits after each character because a client translates a keycode with the current keymap. If
    // the keycode were bound anew before the client had handled the event, it would read the wrong
    // character.
    ASSERT_TRUE(rec->waitFor([&](const Events&) { return rec->typedText() == text; }))
        << "after U+" << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST_F(X11Input, SwitchesEwmhDesktops) {
  CapturedLog log;
  in.SpacesControl("right");
  // Waits for each switch to settle, since the next one is relative to the current desktop: 0 to
  // 1, to 2, and back to 1.
  ASSERT_TRUE(eventually([&] { return rec->currentDesktop() == 1; }));
  in.SpacesControl("right");
  ASSERT_TRUE(eventually([&] { return rec->currentDesktop() == 2; }));
  in.SpacesControl("left");
  ASSERT_TRUE(eventually([&] { return rec->currentDesktop() == 1; }));
  EXPECT_TRUE(CapturedLog::lines().empty());
}

// Runs without the fixture's recorder, on a bare server that has no desktops to switch. The
// failure is seen through the log, so the capture starts before the call.
TEST(X11InputNoDesktops, SwitchFailsWithAReason) {
  testing::Xvfb xvfb(640, 480);
  ASSERT_TRUE(xvfb.running());
  auto be = std::make_shared<X11InputBackend>(xvfb.display());
  Input in(be);
  CapturedLog log;
  in.SpacesControl("left");
  EXPECT_EQ(CapturedLog::lines(),
            std::vector<std::string>{
                "spaces left failed: the window manager does not manage desktops (EWMH)"});
}

TEST(X11InputNoServer, EverythingIsANoOp) {
  auto be = std::make_shared<X11InputBackend>(":999999");
  Input in(be);
  in.MoveMouse(1, 1);
  in.MouseDown(false);
  in.MouseUp(false);
  in.KeyPress("a");
  in.TypeText("abc");
  // Without a connection the position reads as 0, 0, not as the 1, 1 asked for above.
  EXPECT_EQ(in.inputCursorPos(), std::make_pair(0, 0));
}

TEST(X11InputServerGone, LaterCallsDoNotCrash) {
  // Held by pointer so that the test can stop the server while the backend is still alive.
  auto xvfb = std::make_unique<testing::Xvfb>(640, 480);
  ASSERT_TRUE(xvfb->running());
  auto be = std::make_shared<X11InputBackend>(xvfb->display());
  Input in(be);
  in.MoveMouse(5, 5);
  // Shows that the connection worked at first, so the 0, 0 at the end comes from losing the
  // server.
  EXPECT_EQ(in.inputCursorPos(), std::make_pair(5, 5));
  xvfb.reset();
  in.MoveMouse(6, 6);
  in.KeyDown("a");
  in.TypeText("xyz");
  EXPECT_EQ(in.inputCursorPos(), std::make_pair(0, 0));
}

}  // namespace
}  // namespace sd
