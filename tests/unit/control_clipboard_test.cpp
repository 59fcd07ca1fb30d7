// Clipboard exchange with the real X clipboard (xclip on Xvfb): the tool functions, the
// watch that sends the customer's copies, and the operator's text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/operations.h"
#include "control/clipboard.h"
#include "control/clipboard_sync.h"
#include "control_fixture.h"
#include "protocol/message.h"
#include "protocol/ws_conn.h"
#include "test_platform.h"
#include "xvfb.h"

namespace sd {
namespace {

using namespace controltest;

// The lookup holds its own copy of the display name and answers nothing else, so a WAYLAND_DISPLAY
// in the environment of the test run cannot change which tool is chosen.
Lookup displayEnv(const std::string& display) {
  return [display](std::string_view name) -> std::optional<std::string> {
    if (name == "DISPLAY") return display;
    return std::nullopt;
  };
}

// A connection that keeps what is written to it (or fails every write).
class RecordingConn : public WSConn {
 public:
  // Write reads this without the lock, so tests change it only between polls.
  std::optional<Error> failWith;
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  Status Write(const ContextPtr&, MessageKind kind, std::string_view data) override {
    // The failure check comes before the recording, so a failed write leaves nothing in texts().
    if (failWith) return fail(*failWith);
    std::lock_guard lk(mu_);
    // Other kinds of message succeed but are not kept, so texts() holds text messages only.
    if (kind == MessageKind::text) texts_.emplace_back(data);
    return {};
  }
  Result<WSMessage> Read() override { return fail("closed"); }
  void SetReadLimit(size_t) override {}
  void Close(int, std::string_view) override {}

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

TEST(SystemClipboard, ChoosesTheToolByEnvironment) {
  SystemClipboard x(displayEnv(":5"));
  EXPECT_EQ(x.copyCommand(), (std::vector<std::string>{"xclip", "-selection", "clipboard", "-in"}));
  EXPECT_EQ(x.pasteCommand(),
            (std::vector<std::string>{"xclip", "-selection", "clipboard", "-out"}));
  // This lookup answers only WAYLAND_DISPLAY and the one above only DISPLAY, so each tool pair is
  // checked with the other variable absent.
  SystemClipboard w([](std::string_view n) -> std::optional<std::string> {
    if (n == "WAYLAND_DISPLAY") return std::string("wayland-0");
    return std::nullopt;
  });
  EXPECT_EQ(w.copyCommand(), std::vector<std::string>{"wl-copy"});
  EXPECT_EQ(w.pasteCommand(), (std::vector<std::string>{"wl-paste", "--no-newline"}));
}

TEST(SystemClipboard, RoundTripThroughTheXClipboard) {
  testing::Xvfb xvfb(320, 240);
  ASSERT_TRUE(xvfb.running());
  SystemClipboard clip(displayEnv(xvfb.display()));
  // This must come before the first set: a fresh server has no clipboard owner and gives nullopt,
  // while a clipboard set to "" later gives a present but empty string.
  EXPECT_EQ(clip.get(), std::nullopt) << "nothing owns the clipboard";
  // Leading spaces, a three-byte and a four-byte character, an inner newline and a final newline:
  // trimming or converting the text would change at least one of them.
  const std::string text = "  \xE3\x81\x82\xF0\x9F\x98\x80\nline two\n";
  clip.set(text);
  EXPECT_EQ(clip.get(), text) << "byte for byte, no trimming";
  clip.set("");
  EXPECT_EQ(clip.get(), std::string());
  SystemClipboard none(displayEnv(":999999"));
  none.set("x");  // ignored
  EXPECT_EQ(none.get(), std::nullopt);
}

TEST(SystemClipboard, TextOverTheLimitIsNotRead) {
  testing::Xvfb xvfb(320, 240);
  ASSERT_TRUE(xvfb.running());
  SystemClipboard clip(displayEnv(xvfb.display()));
  CapturedLog log;
  // 4194304 is 4 * 1024 * 1024, written out here while the texts are sized from
  // kClipboardTextLimit, so a new limit means editing this line too.
  const std::string refusal = "Clipboard not read: its text is over 4194304 bytes";
  const std::string atLimit(kClipboardTextLimit, 'a');
  clip.set(atLimit);
  auto got = clip.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), atLimit.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabyte strings on a mismatch.
  EXPECT_TRUE(*got == atLimit) << "the text at the limit is read whole";
  EXPECT_EQ(CapturedLog::count(refusal), 0);

  // One byte past the limit is the smallest text that must be refused.
  const std::string over = atLimit + "b";
  clip.set(over);
  EXPECT_FALSE(clip.get().has_value()) << "nothing of a longer text";
  EXPECT_FALSE(clip.get().has_value());
  EXPECT_EQ(CapturedLog::count(refusal), 1) << "logged once while the text stays too long";

  clip.set("small");
  EXPECT_EQ(clip.get(), "small");
  // Between the two refusals "small" was read successfully, and that is what allows the message to
  // be logged a second time.
  clip.set(over + over);
  EXPECT_FALSE(clip.get().has_value());
  EXPECT_EQ(CapturedLog::count(refusal), 2) << "logged again after a readable text";
}

// The App's clipboard in the sync tests: the X clipboard of the test's Xvfb, with every
// read and write counted, a hook that runs during each read and reads that can be made to
// fail.
class WatchedClipboard : public Clipboard {
 public:
  // Only a reference is kept, so the SystemClipboard must outlive this object.
  explicit WatchedClipboard(SystemClipboard& clip) : clip_(clip) {}
  std::atomic<int> reads{0}, writes{0};
  std::atomic<bool> unreadable{false};
  // Runs on the reading thread before the real read, so text set by the hook is what that same
  // read returns.
  std::function<void()> duringRead;

  void set(const std::string& text) override {
    writes.fetch_add(1);
    clip_.set(text);
  }
  std::optional<std::string> get() override {
    reads.fetch_add(1);
    if (duringRead) duringRead();
    // Tested after the counter and the hook, so a failing read is still counted and still runs the
    // hook.
    if (unreadable) return std::nullopt;
    return clip_.get();
  }

 private:
  SystemClipboard& clip_;
};

// Tests change the X clipboard through clip, which is not counted, while the app goes through
// watched. The counters therefore show only what the app's own code did.
class ClipboardSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.running());
    AppConfig cfg;
    cfg.env = displayEnv(xvfb.display());
    auto platform = std::make_shared<testing::TestPlatform>();
    platform->clipboard = watched;
    cfg.platform = platform;
    app = NewApp(cfg);
    // The same pointer proves that the app uses the counting clipboard; otherwise the zero counts
    // expected below would prove nothing.
    ASSERT_EQ(app->clipboard, watched);
    app->startCapture = [] {};
    // This consent state requires an attached session, hence the setAttached call after it;
    // without it the grants in the tests would not be given.
    app->consent = std::make_unique<consentState>(
        ConsentOptions{.requireAttach = true, .approveHold = {}, .now = {}});
    app->consent->setAttached(true);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when app may still be null.
    if (app) app->shutdown(false);
    app.reset();
  }
  void grantControl() {
    // Accepts a fresh approval as well as sharing that is already allowed, so the helper does not
    // depend on the state it finds.
    ASSERT_TRUE(app->consent->approveShare().has_value() || app->consent->shareAllowed());
    ASSERT_TRUE(app->consent->approveControl());
  }
  // One turn of the watch, run by hand. The same watch object is passed each time, so the baseline
  // and the last text carry over from poll to poll.
  void poll() { pollClipboard(*app->consent, *app->clipboard, ctx, conn, watch); }
  std::vector<std::string> sentClips() {
    std::vector<std::string> out;
    for (const auto& t : conn.texts()) {
      auto j = nlohmann::json::parse(t);
      // Exactly two fields, so a field added to the message fails here.
      EXPECT_EQ(j.size(), 2u);
      EXPECT_EQ(j.at("type"), "Response");
      out.push_back(j.at("res_clip"));
    }
    return out;
  }

  // The order of these members matters: clip needs the display of xvfb, watched refers to clip,
  // and the three references below point into *watched. Destruction runs in reverse, so the server
  // goes last.
  testing::Xvfb xvfb{320, 240};
  SystemClipboard clip{displayEnv(xvfb.display())};
  std::shared_ptr<WatchedClipboard> watched = std::make_shared<WatchedClipboard>(clip);
  std::atomic<int>& reads = watched->reads;
  std::atomic<int>& writes = watched->writes;
  std::function<void()>& duringRead = watched->duringRead;
  std::unique_ptr<App> app;
  ContextPtr ctx = Context::background();
  RecordingConn conn;
  ClipboardWatch watch;
};

TEST_F(ClipboardSync, OnlyChangesAfterTheGrantAreSent) {
  CapturedLog log;
  clip.set("abc");
  grantControl();
  poll();
  // The first poll under a grant only stores "abc" as the baseline.
  EXPECT_TRUE(conn.texts().empty()) << "what was there at the grant stays";
  poll();
  clip.set("xyz");
  poll();
  poll();
  EXPECT_EQ(sentClips(), std::vector<std::string>{"xyz"});
  // The keys come out in alphabetical order because nlohmann::json keeps objects in a sorted map,
  // so the exact text can be compared.
  EXPECT_EQ(conn.texts()[0], R"({"res_clip":"xyz","type":"Response"})");
  // An empty clipboard is never sent and does not replace the last text.
  clip.set("");
  poll();
  clip.set("xyz");
  poll();
  // Still one message: after the empty clipboard "xyz" returns and equals the remembered text, so
  // it is no change.
  EXPECT_EQ(sentClips(), std::vector<std::string>{"xyz"});
  EXPECT_EQ(CapturedLog::lines(), std::vector<std::string>{"Clipboard changed, sent 3 bytes"});
}

TEST_F(ClipboardSync, TooLongATextIsNeitherSentNorTheNewBaseline) {
  CapturedLog log;
  clip.set("abc");
  grantControl();
  poll();
  clip.set(std::string(kClipboardTextLimit + 1, 'x'));
  poll();
  poll();
  EXPECT_TRUE(conn.texts().empty()) << "nothing of the long text goes out";
  // Had the long text become the baseline, going back to "abc" would count as a change and be
  // sent.
  clip.set("abc");
  poll();
  EXPECT_TRUE(conn.texts().empty()) << "the baseline is still the text before it";
  clip.set("xyz");
  poll();
  EXPECT_EQ(sentClips(), std::vector<std::string>{"xyz"});
  // Two polls saw the long text but it is logged once.
  EXPECT_EQ(CapturedLog::lines(),
            (std::vector<std::string>{"Clipboard not read: its text is over 4194304 bytes",
                                      "Clipboard changed, sent 3 bytes"}));
}

TEST_F(ClipboardSync, ANewGrantTakesANewBaseline) {
  grantControl();
  // Set after the grant but before the first poll, and still not sent: the baseline is taken by
  // the first poll, not at the moment of the grant.
  clip.set("xyz");
  poll();
  app->consent->denyControl();
  poll();
  EXPECT_FALSE(watch.primed) << "polls without control reset the watch";
  ASSERT_TRUE(app->consent->approveControl());
  poll();
  EXPECT_TRUE(conn.texts().empty());
  // Withdrawn and granted again during a read: the read is dropped, nothing is sent.
  clip.set("during");
  // Control is allowed both before and after this read, so a check of the current state alone
  // would miss the withdrawal in between.
  duringRead = [&] {
    app->consent->denyControl();
    app->consent->approveControl();
  };
  poll();
  duringRead = nullptr;
  EXPECT_FALSE(watch.primed);
  EXPECT_TRUE(conn.texts().empty());
}

TEST_F(ClipboardSync, OperatorTextLandsAndIsReadBackOnce) {
  CapturedLog log;
  grantControl();
  clip.set("base");
  poll();
  // "from operator " is 14 bytes and the last character 3, which gives the 17 bytes in the log
  // line below.
  applyOperatorClipboard(*app->consent, *app->clipboard, "from operator \xE3\x81\x82");
  EXPECT_EQ(clip.get(), std::string("from operator \xE3\x81\x82"));
  Message m;
  m.type = "Operation";
  m.cmd = "clipboard";
  m.text = "second";
  handleCmdOperation(*app, m);
  EXPECT_EQ(clip.get(), std::string("second"));
  poll();
  poll();
  // No poll ran between the two operator writes, so the watch sees only "second". It goes back to
  // the operator once, and the second poll finds no change.
  EXPECT_EQ(sentClips(), std::vector<std::string>{"second"});
  EXPECT_EQ(CapturedLog::lines(),
            (std::vector<std::string>{"Clipboard updated (17 bytes)", "Clipboard updated (6 bytes)",
                                      "Clipboard changed, sent 6 bytes"}));
  applyOperatorClipboard(*app->consent, *app->clipboard, "");  // empty: nothing
  // The empty text never reaches set, so the count stays at the two writes above.
  EXPECT_EQ(writes.load(), 2);
}

TEST_F(ClipboardSync, SharingAloneNeitherReadsNorWrites) {
  CapturedLog log;
  clip.set("keep");
  ASSERT_TRUE(app->consent->approveShare().has_value());
  poll();
  applyOperatorClipboard(*app->consent, *app->clipboard, "hello");
  Message m;
  m.type = "Operation";
  m.cmd = "clipboard";
  m.text = "hello";
  handleCmdOperation(*app, m);
  // Stricter than sending nothing: without control the clipboard is not even read.
  EXPECT_EQ(reads.load(), 0);
  EXPECT_EQ(writes.load(), 0);
  EXPECT_EQ(clip.get(), std::string("keep"));
  EXPECT_TRUE(conn.texts().empty());
  EXPECT_TRUE(CapturedLog::lines().empty());
}

TEST_F(ClipboardSync, FailedSendIsLoggedAndNotRetried) {
  CapturedLog log;
  grantControl();
  clip.set("a");
  poll();
  clip.set("b");
  conn.failWith = Error("websocket: closed");
  poll();
  conn.failWith.reset();
  poll();
  // "b" became the last text although its send failed, so the poll after the connection recovers
  // sees no change.
  EXPECT_TRUE(conn.texts().empty());
  EXPECT_EQ(CapturedLog::lines(),
            std::vector<std::string>{"Failed to send clipboard: websocket: closed"});
  // An unreadable clipboard keeps the state as it was.
  duringRead = [&] { clip.set("c"); };
  watched->unreadable = true;
  poll();
  EXPECT_TRUE(watch.primed);
  // The hook had put "c" on the clipboard, but the read gave nothing, so "b" remains the text to
  // compare with.
  EXPECT_EQ(watch.last, "b");
}

TEST_F(ClipboardSync, ControlStopWaitsForARead) {
  grantControl();
  clip.set("slow");
  std::atomic<bool> inRead{false}, release{false};
  duringRead = [&] {
    inRead = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  std::thread poller([&] { poll(); });
  // Wait until the poll is inside the read; a withdrawal before that would find nothing in flight.
  ASSERT_TRUE(eventually([&] { return inRead.load(); }));
  // Returns while the read is still blocked; waiting for it is the job of waitQuiesce.
  app->consent->denyControl();
  EXPECT_FALSE(app->consent->waitQuiesce(std::chrono::milliseconds(50), false, true))
      << "the read counts as control work in flight";
  // Must come before the join, because the poller loops in the hook until this is set.
  release = true;
  poller.join();
  EXPECT_TRUE(app->consent->waitQuiesce(std::chrono::seconds(5), false, true));
  EXPECT_TRUE(conn.texts().empty());
}

}  // namespace
}  // namespace sd
