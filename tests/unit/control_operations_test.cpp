// Operator commands: coordinate mapping, key-name rules, the consent gate, and the whole
// path from an "Operation" command to the events an X client receives (Xvfb).

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cmath>
#include <limits>

#include "app/app.h"
#include "app/operations.h"
#include "control/clipboard.h"
#include "control/x11_input.h"
#include "control_fixture.h"
#include "protocol/message.h"
#include "screen/negotiate.h"
#include "test_platform.h"
#include "x_recorder.h"
#include "xvfb.h"

namespace sd {
namespace {

using namespace controltest;
using testing::RecordedEvent;
using Events = std::vector<RecordedEvent>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Message op(const std::string& cmd) {
  Message m;
  m.type = "Operation";
  m.cmd = cmd;
  return m;
}

// The pressed argument has three states: true presses, false releases, and when unset the action
// decides, with an empty action meaning a full tap.
Message keyMsg(const std::string& key, const std::string& action = "",
               std::optional<bool> pressed = std::nullopt) {
  Message m = op("key");
  m.key = key;
  m.action = action;
  m.pressed = pressed;
  return m;
}

// The button value is an action code, not an X button number: 1 and 2 press and release the left
// button, 3 and 4 the right one. Without it the message only moves the pointer.
Message mouseAt(int64_t x, int64_t y, std::optional<int64_t> button = std::nullopt) {
  Message m = op("mouse");
  m.x = x;
  m.y = y;
  m.button = button;
  return m;
}

// --- pure rules -------------------------------------------------------------------------

TEST(ResolveInputPoint, Table) {
  // Rectangles are left, top, right, bottom with the last two exclusive, so this display ends at
  // pixel 1439,899 and the one below spans -1440 to -1.
  const capture::Rect main{0, 0, 1440, 900};
  const capture::Rect left{-1440, 0, 0, 900};
  transport::FrameMeta sent;
  sent.SendW = 1920;
  sent.SendH = 1080;
  // Pixels map from 0..send-1 onto 0..size-1. With a send width of 3, x=1 gives 1/2 * 1439 =
  // 719.5, rounded to 720. A send size of 1 would divide by zero, so it yields no point.
  struct Case {
    std::string name;
    capture::Rect bounds;
    std::string space;
    std::optional<int64_t> x, y;
    // Fractions are scaled, rounded and only then shifted: 0.5 on the left display gives 719.5,
    // rounded to 720, and -1440 + 720 = -720. Rounding after the shift would turn -720.5 into
    // -721. Values outside 0 to 1 are clamped first, so 7.0 lands on -1.
    std::optional<double> nx, ny;
    int64_t sendW, sendH;
    InputPoint want;
  } cases[] = {
      {"corner to corner", main, "", 1919, 1079, {}, {}, 1920, 1080, {1439, 899, true}},
      {"send space named", main, "send", 0, 0, {}, {}, 1920, 1080, {0, 0, true}},
      {"middle rounds half away from zero", main, "send", 1, 1, {}, {}, 3, 3, {720, 450, true}},
      {"clamped right", main, "", 5000, 10, {}, {}, 1920, 1080, {1439, 8, true}},
      {"clamped left", main, "", -7, -1, {}, {}, 1920, 1080, {0, 0, true}},
      {"absurd",
       main,
       "",
       std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::min(),
       {},
       {},
       1920,
       1080,
       {1439, 0, true}},
      {"missing y", main, "", 10, {}, {}, {}, 1920, 1080, {}},
      {"send size below 2", main, "", 0, 0, {}, {}, 1, 1080, {}},
      {"normalized left display", left, "normalized", {}, {}, 0.5, 0.0, 0, 0, {-720, 0, true}},
      {"normalized clamps", left, "normalized", {}, {}, 7.0, -3.0, 0, 0, {-1, 0, true}},
      {"normalized infinite", main, "normalized", {}, {}, kInf, -kInf, 0, 0, {1439, 0, true}},
      {"normalized NaN", main, "normalized", {}, {}, kNaN, 0.5, 0, 0, {}},
      {"normalized missing", main, "normalized", {}, {}, 0.5, {}, 0, 0, {}},
      {"unknown space", main, "pixels", 1, 1, 0.5, 0.5, 1920, 1080, {}},
      {"empty bounds", capture::Rect{5, 5, 5, 100}, "", 1, 1, {}, {}, 1920, 1080, {}},
  };
  for (const auto& c : cases) {
    Message m = op("mouse");
    m.coordSpace = c.space;
    m.x = c.x;
    m.y = c.y;
    m.nx = c.nx;
    m.ny = c.ny;
    transport::FrameMeta meta;
    meta.SendW = c.sendW;
    meta.SendH = c.sendH;
    InputPoint p = resolveInputPoint(m, c.bounds, meta);
    EXPECT_EQ(p.ok, c.want.ok) << c.name;
    // Coordinates are compared only where a point is expected; the rows ending in {} want a
    // refusal.
    if (c.want.ok) {
      EXPECT_EQ(p.x, c.want.x) << c.name;
      EXPECT_EQ(p.y, c.want.y) << c.name;
    }
  }
}

TEST(KeyNames, AliasesThenCtrlRule) {
  // Matching is exact in case: "ctrl" becomes "command" while "Control", "control" and "CTRL" stay
  // as they are, and "Convert" has an alias but "convert" has none. Names without an alias, such
  // as "Enter", pass through unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" ", "space"},
      {"Eisu", "eisu"},
      {"Convert", "henkan"},
      {"Hankaku", "kanji"},
      {"Zenkaku", "kanji"},
      {"KanaMode", "kana"},
      {"KanjiMode", "kanji"},
      {"NonConvert", "muhenkan"},
      {"ZenkakuHankaku", "kanji"},
      {"HiraganaKatakana", "kana"},
      {"ctrl", "command"},
      {"Control", "Control"},
      {"control", "control"},
      {"CTRL", "CTRL"},
      {"convert", "convert"},
      {"Enter", "Enter"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeKeyName(c.in), c.out) << c.in;
}

TEST(ScrollLines, Table) {
  // One line per 100 units with the fraction cut off, so 250 gives 2 and 199.9 gives 1. A small
  // nonzero delta still gives one line in its direction, the result is capped at 10 either way,
  // and NaN gives 0.
  struct Case {
    double delta;
    int lines;
  } cases[] = {{250, 2},    {50, 1},    {-50, -1},    {-3000, -10}, {100, 1},  {199.9, 1},
               {1e300, 10}, {kInf, 10}, {-kInf, -10}, {0, 0},       {kNaN, 0}, {0.001, 1}};
  for (const auto& c : cases) EXPECT_EQ(scrollLines(c.delta), c.lines) << c.delta;
}

// --- the command path against a real X server ------------------------------------------

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.running());
    // The recorder is ready before the app exists, so events of the first command are not missed.
    rec = std::make_unique<testing::XRecorder>(xvfb.display(), 3);
    ASSERT_TRUE(rec->ready());
    AppConfig cfg;
    std::string display = xvfb.display();
    cfg.env = [display](std::string_view name) -> std::optional<std::string> {
      if (name == "DISPLAY") return display;
      return std::nullopt;
    };
    auto platform = std::make_shared<testing::TestPlatform>();
    // The test and the app share this Input, so the tests can read back the pointer position and
    // click count that the commands caused.
    platform->input = input;
    platform->clipboard = clipboard;
    cfg.platform = platform;
    app = NewApp(cfg);
    ASSERT_EQ(app->input, input);
    app->startCapture = [] {};
    // No approval hold, so that a test can approve again right after input.
    app->consent = std::make_unique<consentState>(
        ConsentOptions{.requireAttach = true, .approveHold = {}, .now = {}});
  }
  void TearDown() override {
    if (app) app->shutdown(false);
    app.reset();
  }
  void grantControl() {
    // Attaching comes first because the consent state was built with requireAttach.
    app->consent->setAttached(true);
    ASSERT_TRUE(app->consent->approveShare().has_value());
    ASSERT_TRUE(app->consent->approveControl());
  }
  // A connection's session without a connection, with `machine` as its negotiation.
  ClientSessionPtr useSession(std::shared_ptr<negotiate::Machine> machine = nullptr) {
    auto s = std::make_shared<ClientSession>(nullptr, nullptr, std::move(machine), nullptr);
    // Declared before the lock so that it is destroyed after it: if this was the last reference to
    // the old session, its destructor runs with app->mu free.
    ClientSessionPtr old;
    std::lock_guard lk(app->mu);
    old = std::exchange(app->session, s);
    return s;
  }
  // Pretends that a frame of this size was sent for monitor 0, creating a session if there is
  // none. With 1440 by 900, the size of the display, coordinates map one to one.
  void sentAt(int64_t w, int64_t h) {
    auto s = app->currentSession();
    if (!s) s = useSession();
    transport::FrameMeta m;
    m.MonitorIndex = 0;
    m.SendW = w;
    m.SendH = h;
    s->setLastMeta(m);
  }
  // Gives the history of one key as letters, in order of arrival: "PRPR" is two complete taps and
  // "P" a key still held.
  std::string keyTrace(uint32_t keysym) {
    std::string out;
    for (const auto& e : rec->events()) {
      if (e.keysym != keysym) continue;
      if (e.kind == RecordedEvent::KeyPress) out += "P";
      if (e.kind == RecordedEvent::KeyRelease) out += "R";
    }
    return out;
  }
  size_t count(RecordedEvent::Kind k, uint32_t detail) {
    size_t n = 0;
    // Adds 1 for each event that matches both the kind and the detail, since the comparison binds
    // tighter than the +=.
    for (const auto& e : rec->events()) n += e.kind == k && e.detail == detail;
    return n;
  }
  // Injects a marker motion directly and waits until it arrives: everything posted before
  // it has arrived too.
  void barrier() {
    static int n = 0;
    // Consecutive barriers use different x values from 1000 to 1199, so the pointer really moves
    // and an earlier marker is not taken for the new one. The move goes straight to the Input, so
    // it works without control.
    int x = 1000 + (n++ % 200);
    input->MoveMouse(x, 777);
    ASSERT_TRUE(rec->waitFor([x](const Events& ev) {
      return std::any_of(ev.begin(), ev.end(), [x](const RecordedEvent& e) {
        return e.kind == RecordedEvent::Motion && e.x == x && e.y == 777;
      });
    }));
  }

  // Declared first so that the display exists before the input connects to it and is destroyed
  // after the members that use it.
  testing::Xvfb xvfb{1440, 900};
  std::shared_ptr<Input> input =
      std::make_shared<Input>(std::make_shared<X11InputBackend>(xvfb.display()));
  std::shared_ptr<testing::MemoryClipboard> clipboard =
      std::make_shared<testing::MemoryClipboard>();
  std::unique_ptr<testing::XRecorder> rec;
  std::unique_ptr<App> app;
};

TEST_F(Operations, MouseMovesThePointerToTheMappedPoint) {
  grantControl();
  sentAt(1920, 1080);
  handleCmdOperation(*app, mouseAt(1919, 1079));
  EXPECT_EQ(input->inputCursorPos(), std::make_pair(1439, 899));
  // Past both edges, so it is clamped to the same last pixel.
  handleCmdOperation(*app, mouseAt(5000, 5000));
  EXPECT_EQ(input->inputCursorPos(), std::make_pair(1439, 899));
  // Without metadata of the shared display the display's own size is the send size.
  {
    auto s = app->currentSession();
    auto m = *s->meta().last;
    // Monitor 1 is not the shared one, so its 1920 by 1080 must be ignored. If it were still used,
    // 720,450 would land on 540,375 instead of staying where it is.
    m.MonitorIndex = 1;
    s->setLastMeta(m);
  }
  handleCmdOperation(*app, mouseAt(720, 450));
  EXPECT_EQ(input->inputCursorPos(), std::make_pair(720, 450));
  Message n = op("mouse");
  n.coordSpace = "normalized";
  n.nx = 0.25;
  n.ny = 1.0;
  handleCmdOperation(*app, n);
  // 0.25 * 1439 is 359.75, which rounds to 360, and 1.0 * 899 is the last row.
  EXPECT_EQ(input->inputCursorPos(), std::make_pair(360, 899));
}

TEST_F(Operations, PressDragReleaseAndDoubleClick) {
  grantControl();
  sentAt(1440, 900);
  handleCmdOperation(*app, mouseAt(100, 100, 1));
  handleCmdOperation(*app, mouseAt(300, 200));
  handleCmdOperation(*app, mouseAt(300, 200, 2));
  // Events arrive from the server asynchronously, so wait for the release before taking the
  // snapshot.
  ASSERT_TRUE(rec->waitFor([](const Events& ev) {
    return !ev.empty() && ev.back().kind == RecordedEvent::ButtonRelease;
  }));
  Events ev = rec->events();
  auto press = std::find_if(ev.begin(), ev.end(),
                            [](auto& e) { return e.kind == RecordedEvent::ButtonPress; });
  ASSERT_NE(press, ev.end());
  EXPECT_EQ(press->detail, 1u);
  EXPECT_EQ(std::make_pair(press->x, press->y), std::make_pair(100, 100));
  // The search starts at the press, and 0x100 is the X state bit for button 1 held, so a plain
  // move to the same place does not match.
  auto drag = std::find_if(press, ev.end(), [](auto& e) {
    return e.kind == RecordedEvent::Motion && e.x == 300 && (e.state & 0x100);
  });
  EXPECT_NE(drag, ev.end()) << "the move while pressed arrives as a drag";
  EXPECT_EQ(ev.back().detail, 1u);
  EXPECT_EQ(std::make_pair(ev.back().x, ev.back().y), std::make_pair(300, 200));

  // Drops the events of the drag so that the counts below cover only the two clicks.
  rec->clear();
  for (int i = 0; i < 2; ++i) {
    handleCmdOperation(*app, mouseAt(400, 400, 1));
    handleCmdOperation(*app, mouseAt(400, 400, 2));
  }
  ASSERT_TRUE(
      rec->waitFor([&](const Events&) { return count(RecordedEvent::ButtonRelease, 1) == 2; }));
  EXPECT_EQ(count(RecordedEvent::ButtonPress, 1), 2u);
  // The first press at 100,100 is too far from 400,400 to join the series, so the count restarts
  // at 1 there and the second click makes it 2.
  EXPECT_EQ(input->pointerState().clickCount, 2);
  // Buttons are recorded while held and forgotten when released.
  EXPECT_TRUE(app->consent->takePressed().buttons.empty());
}

TEST_F(Operations, KeysPressReleaseTapAndCtrl) {
  grantControl();
  handleCmdOperation(*app, keyMsg("Enter", "", true));
  handleCmdOperation(*app, keyMsg("Enter", "", false));
  handleCmdOperation(*app, keyMsg("Enter"));
  handleCmdOperation(*app, keyMsg("Enter", "up", true));  // the down test comes first
  handleCmdOperation(*app, keyMsg("Enter", "up"));
  handleCmdOperation(*app, keyMsg("ctrl", "down"));
  handleCmdOperation(*app, keyMsg("c"));
  // Taken while ctrl is held: the record has the normalized name "command", and the finished taps
  // of Enter and c have left nothing in it.
  auto held = app->consent->takePressed();
  EXPECT_EQ(held.names, std::vector<std::string>{"command"});
  // The release still reaches the server although the record of held keys was taken just before.
  handleCmdOperation(*app, keyMsg("ctrl", "up"));
  ASSERT_TRUE(rec->waitFor([&](const Events&) { return keyTrace(XK_Control_L) == "PR"; }));
  // Three pairs: press and release by the flag, the plain tap, and the press by flag followed by
  // the release by action.
  EXPECT_EQ(keyTrace(XK_Return), "PRPRPR");
  bool ctrlC = false;
  for (const auto& e : rec->events()) {
    // 0x4 is the X state bit for Control, so c was pressed while the mapped "command" key was
    // down.
    if (e.kind == RecordedEvent::KeyPress && e.keysym == XK_c) ctrlC = e.state & 0x4;
  }
  EXPECT_TRUE(ctrlC) << "ctrl acts as the shortcut modifier";
  // "Control" stays the control key (the right one here).
  handleCmdOperation(*app, keyMsg("Control", "down"));
  handleCmdOperation(*app, keyMsg("Control", "up"));
  // Separate keysyms tell the two apart: "ctrl" ends up as the left Control key and "Control" as
  // the right one.
  ASSERT_TRUE(rec->waitFor([&](const Events&) { return keyTrace(XK_Control_R) == "PR"; }));
}

TEST_F(Operations, ImeKeysAndTypedCharacters) {
  grantControl();
  // An input method key is tapped in full on its press, which is why its release has nothing left
  // to do.
  handleCmdOperation(*app, keyMsg("Hankaku", "down"));
  handleCmdOperation(*app, keyMsg("Hankaku", "up"));  // does nothing
  handleCmdOperation(*app, keyMsg("ZenkakuHankaku", "", true));
  handleCmdOperation(*app, keyMsg("!"));
  handleCmdOperation(*app, keyMsg("\xE3\x81\x82"));
  // Outside the 16-bit range and so two UTF-16 units, but it still counts as one character and is
  // typed on the press.
  handleCmdOperation(*app, keyMsg("\xF0\x9F\x98\x80", "down"));
  handleCmdOperation(*app, keyMsg("\xC3\xA9", "up"));  // a printable release types nothing
  handleCmdOperation(*app, keyMsg("Meta", "down"));    // neither a key nor one character
  handleCmdOperation(*app, keyMsg(" "));
  barrier();
  // Two taps, one for each of the two presses above; both names normalize to "kanji".
  EXPECT_EQ(keyTrace(XK_Hiragana_Katakana), "PRPR");
  EXPECT_EQ(rec->typedText(), "!\xE3\x81\x82\xF0\x9F\x98\x80 ");
  // Neither typed characters nor tapped keys are remembered as held, so a later revocation has
  // nothing to release for them.
  EXPECT_TRUE(app->consent->takePressed().names.empty());
}

TEST_F(Operations, ScrollStepsAndDirection) {
  grantControl();
  sentAt(1440, 900);
  Message s = op("scroll");
  s.x = 50;
  s.y = 60;
  s.delta = 250;
  handleCmdOperation(*app, s);
  // A scroll with a point moves the pointer there first.
  EXPECT_EQ(input->inputCursorPos(), std::make_pair(50, 60));
  // X reports wheel steps as buttons, 5 for down and 4 for up, so a delta of 250 is two clicks of
  // button 5.
  ASSERT_TRUE(
      rec->waitFor([&](const Events&) { return count(RecordedEvent::ButtonRelease, 5) == 2; }));
  s.delta = -3000;
  s.x.reset();  // no point: the wheel still turns at the current position
  handleCmdOperation(*app, s);
  ASSERT_TRUE(
      rec->waitFor([&](const Events&) { return count(RecordedEvent::ButtonRelease, 4) == 10; }));
  // The waits above end as soon as the expected number is reached; the barrier makes sure extra
  // steps would have arrived before the exact counts.
  barrier();
  EXPECT_EQ(count(RecordedEvent::ButtonPress, 5), 2u);
  EXPECT_EQ(count(RecordedEvent::ButtonPress, 4), 10u);
}

TEST_F(Operations, SpacesRunOnATaskOfTheirOwn) {
  grantControl();
  Message m = op("spaces");
  m.action = "right";
  handleCmdOperation(*app, m);
  // The command returns before the switch has happened, so the desktop is polled. Waiting here
  // also finishes the first switch before the second is requested.
  ASSERT_TRUE(eventually([&] { return rec->currentDesktop() == 1; }));
  m.action = "left";
  handleCmdOperation(*app, m);
  ASSERT_TRUE(eventually([&] { return rec->currentDesktop() == 0; }));
}

// A desktop switch that takes as long as the test wants.
class HeldDesktopBackend : public controltest::RecordingBackend {
 public:
  Status switchDesktop(int step) override {
    // Recorded before blocking, under the base class's own mutex, so calls() works while a switch
    // is held.
    auto st = RecordingBackend::switchDesktop(step);
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    // The wait gives up the lock, so open() and waitEntered() can run. Once open, later switches
    // pass without stopping.
    cv_.wait(lk, [&] { return open_; });
    return st;
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock lk(mu_);
    // False if fewer than n switches have started within 20 seconds, so a test fails instead of
    // hanging.
    return cv_.wait_for(lk, 20s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

TEST_F(Operations, SpacesHoldTheInputBracketAndAFloodIsBounded) {
  auto be = std::make_shared<HeldDesktopBackend>();
  // Takes the place of the X input for this test, so no desktop on the server changes.
  app->input = std::make_shared<Input>(be);
  CapturedLog log;
  grantControl();
  const int threadsBefore = threadCount();
  Message m = op("spaces");
  m.action = "right";
  handleCmdOperation(*app, m);
  // The flood must start with a switch already blocked; otherwise the number of requests that can
  // wait would depend on timing.
  ASSERT_TRUE(be->waitEntered(1));
  // A flood while the first switch runs: a few wait, the rest are dropped, no thread is made.
  for (int i = 0; i < 1000; ++i) handleCmdOperation(*app, m);
  // Measured before the first request, so even the thread that runs the switches must already have
  // existed then.
  EXPECT_LE(threadCount(), threadsBefore);
  // Many requests are dropped, but the message appears once.
  EXPECT_EQ(CapturedLog::count("spaces: 前の切り替えが終わっていないため \"right\" を破棄します"),
            1);
  // Control is withdrawn: the running switch is still in flight, so the stop waits for it.
  app->consent->denyControl();
  // A false result means that the 50ms ran out with work still in flight.
  EXPECT_FALSE(app->consent->waitQuiesce(50ms, false, true));
  be->open();
  EXPECT_TRUE(app->consent->waitQuiesce(20s, false, true));
  // The switches still queued at the withdrawal were dropped, not run.
  std::this_thread::sleep_for(100ms);
  auto calls = be->calls();
  // Of the 1001 requests only the one already running when control was withdrawn reached the
  // backend.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "desktop 1"), 1);
}

TEST_F(Operations, LatencyMarks) {
  app->inputSnapshot = true;
  grantControl();
  Message clip = op("clipboard");
  clip.text = "x";
  handleCmdOperation(*app, clip);
  EXPECT_EQ(app->lastInputAt.load(), 0) << "the clipboard command leaves no mark";
  EXPECT_EQ(app->inputBoostDeadline.load(), 0);
  // Read before the command and in the same unit as the mark, nanoseconds of the system clock, so
  // the mark cannot be smaller.
  int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  handleCmdOperation(*app, keyMsg("Meta"));  // ignored, but it is input: marked
  int64_t first = app->lastInputAt.load();
  EXPECT_GE(first, before);
  // The boost lasts at least one second, 1'000'000'000 nanoseconds, from the first mark.
  EXPECT_GE(app->inputBoostDeadline.load(), first + 1'000'000'000LL);
  handleCmdOperation(*app, keyMsg("Meta"));
  EXPECT_EQ(app->lastInputAt.load(), first) << "the first unanswered input stays";
}

TEST_F(Operations, NothingWithoutControl) {
  CapturedLog log;
  // One command of each controlled kind, run once with nothing approved and once with sharing
  // only, so each kind is tried at both levels below control.
  auto tryAll = [&] {
    handleCmdOperation(*app, mouseAt(10, 10, 1));
    handleCmdOperation(*app, keyMsg("a", "down"));
    handleCmdOperation(*app, keyMsg("!"));
    Message s = op("scroll");
    s.delta = 100;
    handleCmdOperation(*app, s);
    Message sp = op("spaces");
    sp.action = "right";
    handleCmdOperation(*app, sp);
    Message c = op("clipboard");
    c.text = "hello";
    handleCmdOperation(*app, c);
  };
  tryAll();  // nothing approved
  app->consent->setAttached(true);
  ASSERT_TRUE(app->consent->approveShare().has_value());
  tryAll();  // sharing only
  // The marker bypasses the consent gate; once it arrives, events posted by the commands before it
  // would have arrived too.
  barrier();
  std::this_thread::sleep_for(200ms);  // a stray spaces task would have acted by now
  for (const auto& e : rec->events()) {
    EXPECT_EQ(e.kind, RecordedEvent::Motion) << "only the barrier's move arrived";
  }
  EXPECT_EQ(rec->currentDesktop(), 0);
  EXPECT_TRUE(clipboard->writes().empty());
  // Refused commands leave no log line, so an operator without control cannot fill the log.
  EXPECT_TRUE(CapturedLog::lines().empty());
  // Refused input must not count for the latency marks either.
  EXPECT_EQ(app->lastInputAt.load(), 0);
  auto pressed = app->consent->takePressed();
  EXPECT_TRUE(pressed.buttons.empty());
  EXPECT_TRUE(pressed.names.empty());
}

TEST_F(Operations, RevokingControlReleasesHeldKeyAndButtonOnce) {
  grantControl();
  sentAt(1440, 900);
  handleCmdOperation(*app, keyMsg("Shift", "down"));
  handleCmdOperation(*app, mouseAt(500, 500, 1));
  // Code 3 presses the right button, so a key and two buttons are down when control goes.
  handleCmdOperation(*app, mouseAt(520, 510, 3));
  // Goes through the App and not only the consent state, because held keys and buttons have to be
  // released on the server as well.
  ASSERT_TRUE(app->revokeControl());
  ASSERT_TRUE(rec->waitFor([&](const Events&) {
    return keyTrace(XK_Shift_L) == "PR" && count(RecordedEvent::ButtonRelease, 1) == 1 &&
           count(RecordedEvent::ButtonRelease, 3) == 1;
  }));
  // A second revocation and further commands release nothing more.
  app->revokeControl();
  // Without control this release is ignored; if it went through, the trace would read "PRR".
  handleCmdOperation(*app, keyMsg("Shift", "up"));
  barrier();
  EXPECT_EQ(keyTrace(XK_Shift_L), "PR");
  EXPECT_EQ(count(RecordedEvent::ButtonRelease, 1), 1u);
  EXPECT_EQ(count(RecordedEvent::ButtonRelease, 3), 1u);
}

TEST_F(Operations, ClipboardCommand) {
  CapturedLog log;
  grantControl();
  Message c = op("clipboard");
  handleCmdOperation(*app, c);  // empty text: nothing
  // Five characters but 6 bytes, as the accented letter takes two; the log line counts bytes.
  c.text = "h\xC3\xA9llo";
  handleCmdOperation(*app, c);
  EXPECT_EQ(clipboard->writes(), std::vector<std::string>{"h\xC3\xA9llo"});
  EXPECT_EQ(CapturedLog::lines(), std::vector<std::string>{"Clipboard updated (6 bytes)"});
}

TEST_F(Operations, ScreenPipelineCommands) {
  CapturedLog log;
  // No control is granted in this test: these commands concern the picture and work without it.
  Message q = op("quality");
  q.quality = 9;
  handleCmdOperation(*app, q);
  // 0 is outside the accepted range: it must neither change the level nor be logged.
  q.quality = 0;
  handleCmdOperation(*app, q);
  q.quality = 2;
  handleCmdOperation(*app, q);
  {
    // The level is shared state of the app, read under its mutex.
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->qualityLevel, 2);
  }
  Message t = op("tile-reset");
  // The quotes show that the reason is escaped in the log, so its text cannot end the quoted part
  // early.
  t.reason = "viewer \"lost\"";
  useSession();  // no negotiation yet
  handleCmdOperation(*app, t);
  auto machine =
      std::make_shared<negotiate::Machine>(std::vector<std::string>{"jpeg", "tilebatch"}, "");
  useSession(machine);
  Message caps = op("caps");
  caps.codecs = {"tilebatch", "jpeg"};
  handleCmdOperation(*app, caps);
  ASSERT_TRUE(machine->Confirmed().has_value());
  // TileBatch is confirmed although the machine's own list starts with jpeg; the viewer's list
  // starts with tilebatch.
  EXPECT_EQ(machine->Confirmed()->Codec, transport::kCodecTileBatch);
  // The same command that was refused above now takes effect, because the confirmed codec is
  // TileBatch.
  handleCmdOperation(*app, t);
  EXPECT_TRUE(app->tileResetSubmit.load());
  EXPECT_TRUE(app->tileEnc->ResetPending());
  handleCmdOperation(*app, op("decode-fail"));
  ASSERT_TRUE(machine->Confirmed().has_value());
  // A decoding failure on the viewer's side moves the confirmed codec from TileBatch down to JPEG.
  EXPECT_EQ(machine->Confirmed()->Codec, transport::kCodecJPEG);
  handleCmdOperation(*app, op("no-such-command"));
  auto lines = CapturedLog::lines();
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("Quality changed to: 9"));
  EXPECT_TRUE(has("Quality changed to: 2"));
  EXPECT_FALSE(has("Quality changed to: 0"));
  EXPECT_TRUE(has("Tile reset ignored: codec is not TileBatchV1 (reason=\"viewer \\\"lost\\\"\")"));
  EXPECT_TRUE(has("Tile reset requested: reason=\"viewer \\\"lost\\\"\""));
}

TEST_F(Operations, HostileCommandsAreIgnoredOrClamped) {
  grantControl();
  sentAt(1920, 1080);
  handleCmdOperation(*app, keyMsg(std::string(1 << 20, 'a')));  // not a key, not one char
  // These two bytes are not valid UTF-8, so they form no character that could be typed.
  handleCmdOperation(*app, keyMsg(std::string("\xFF\xFE")));
  handleCmdOperation(*app, keyMsg("F13", "down"));
  handleCmdOperation(
      *app, mouseAt(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 99));
  // The extreme coordinates clamp to the left edge and the bottom row, and button code 99 presses
  // nothing.
  EXPECT_EQ(input->inputCursorPos(), std::make_pair(0, 899));
  Message n = op("mouse");
  n.coordSpace = "normalized";
  n.nx = kNaN;
  n.ny = kInf;
  n.button = 3;  // no move, but the press still happens where the pointer is
  handleCmdOperation(*app, n);
  // Code 4 releases the right button pressed by code 3, which gives the one release counted below.
  n.button = 4;
  handleCmdOperation(*app, n);
  Message s = op("scroll");
  s.delta = kNaN;
  handleCmdOperation(*app, s);
  // Minus infinity is capped like any large delta, so it gives exactly 10 steps of button 4.
  s.delta = -kInf;
  handleCmdOperation(*app, s);
  barrier();
  EXPECT_EQ(count(RecordedEvent::ButtonPress, 3), 1u);
  EXPECT_EQ(count(RecordedEvent::ButtonRelease, 3), 1u);
  EXPECT_EQ(count(RecordedEvent::ButtonPress, 4), 10u);
  // The NaN scroll came to zero lines, so no step in the other direction appears.
  EXPECT_EQ(count(RecordedEvent::ButtonPress, 5), 0u);
  for (const auto& e : rec->events()) {
    // Covers the oversized name, the invalid bytes and F13 together: none of them may press a key.
    EXPECT_NE(e.kind, RecordedEvent::KeyPress);
  }
}

}  // namespace
}  // namespace sd
