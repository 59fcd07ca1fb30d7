// Frame sending, the screen metadata and its periodic task, the operation-to-send sample
// and the cursor-mode announcement, with a recording connection and hand-moved clocks.

#include <gtest/gtest.h>

#include <regex>

#include "protocol/message.h"
#include "screen/cursor_mode.h"
#include "screen/frame_sender.h"
#include "screen_fixture.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using screentest::Lines;
using screentest::LoopRig;

// A payload of n equal filler bytes. The tests read back at most its length, so the content
// carries no meaning.
transport::Bytes bytes(size_t n) {
  return std::make_shared<std::vector<uint8_t>>(n, uint8_t(7));
}

// Arguments go in the order screen size, sent size, quality level. Fields not named here keep the
// defaults of FrameMeta.
transport::FrameMeta metaOf(int64_t w, int64_t h, int64_t sw, int64_t sh, int64_t level) {
  transport::FrameMeta m;
  m.ScreenW = w;
  m.ScreenH = h;
  m.SendW = sw;
  m.SendH = sh;
  m.QualityLevel = level;
  return m;
}

// Wall-clock time as nanoseconds since the epoch, the form that the app's lastInputAt holds and is
// compared in below.
int64_t unixNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The log recorder behind Lines::get() is one shared object, so each test starts it before its rig
// is built and stops it afterwards. A test with several scenes must call clear() between them, or
// a line from an earlier scene would satisfy a later check.
class FrameSender : public ::testing::Test {
 protected:
  void SetUp() override { Lines::get().start(); }
  void TearDown() override { Lines::get().stop(); }
};

// A sample is valid when there was an input and the frame was captured at or after it. Its
// duration runs from the input to now, not from the capture: with a capture at t + 5 and now at t
// + 3,000,000,000 ns the result is exactly 3 s. It is accepted for the statistics only when above
// zero and no longer than the window.
TEST(OperationSample, Rules) {
  const int64_t t = 1'000'000'000'000;
  struct C {
    int64_t input, capture, now;
    bool valid, accepted;
    Clock::duration d;
  };
  for (auto c : std::vector<C>{
           {0, t, t + 1, false, false, 0ns},                    // no input
           {t, t - 1, t + 100, false, false, 0ns},              // captured before it
           {t, t, t + 250'000'000, true, true, 250ms},          // captured at the input
           {t, t + 5, t + 3'000'000'000, true, true, 3s},       // exactly the window
           {t, t + 5, t + 3'200'000'000, true, false, 3200ms},  // beyond: traced only
           {t, t, t, true, false, 0ns},                         // zero is not counted
       }) {
    auto s = operationSample(c.input, c.capture, c.now, 3s);
    EXPECT_EQ(s.valid, c.valid);
    EXPECT_EQ(s.accepted, c.accepted);
    // The duration is compared for valid rows only; the 0ns in the first two rows is just a
    // placeholder.
    if (c.valid) {
      EXPECT_EQ(s.d, c.d);
    }
  }
}

TEST_F(FrameSender, HeaderNumbersAndTelemetry) {
  LoopRig rig;
  rig.approve();
  // Starting at the top of the 16-bit range makes the first frame take 65535 and the second show
  // the wrap to 0.
  rig.client->setSeq(65535);
  SendCtx sc{rig.clock->now(), 4, true, 0, nullptr};
  auto d = rig.app->sendFrame(*rig.client, bytes(100), 2, true, metaOf(64, 48, 64, 48, 4), 123, sc);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(
      rig.app->sendFrame(*rig.client, bytes(100), 0, false, metaOf(64, 48, 32, 24, 1), 124, sc));
  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].seq, 65535);  // then it wraps
  EXPECT_EQ(frames[0].codec, 2);
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].payload.size(), 100u);
  EXPECT_EQ(frames[1].seq, 0);
  EXPECT_FALSE(frames[1].key);
  // Both sends went through the same client, so its telemetry must hold the sum of the two.
  auto r = rig.client->tele->Snapshot(false);
  EXPECT_EQ(r.framesSent, 2u);
  // Header bytes count as sent: 2 * (8 + 100) = 216. The key frame's size below is measured the
  // same way, 108 rather than 100.
  EXPECT_EQ(r.bytesSent, 216u);  // 100 bytes are 108 on the wire
  // Slot i counts the frames sent at level i. The second frame had level 1; the first had level 4,
  // which lies outside the four slots.
  EXPECT_EQ(r.qualityFrames, (std::array<uint64_t, 4>{0, 1, 0, 0}));  // level 4 counts nowhere
  EXPECT_EQ(r.idrBytes.max, 108);
  EXPECT_EQ(rig.sink->seqs(), (std::vector<uint16_t>{65535, 0}));
}

// Walks one client through three sends: refused by the consent gate, failed in the write, and
// successful. A sequence number is used up as soon as a write is tried, so the receiver sees a gap
// for a failed write but none for a refusal.
TEST_F(FrameSender, RefusedFramesUseNoNumberAndFailedWritesLeaveAGap) {
  LoopRig rig;
  SendCtx sc;
  // Not approved: refused by the gate, nothing written, no number, nothing for the sink.
  auto r = rig.app->sendFrame(*rig.client, bytes(10), 0, false, {}, 0, sc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errShareConsentRevoked()));
  rig.approve();
  rig.conn->failNextFrames(1);
  r = rig.app->sendFrame(*rig.client, bytes(10), 0, false, {}, 0, sc);
  ASSERT_FALSE(r);
  // The connection's own error text is kept behind the prefix that sendFrame adds.
  EXPECT_EQ(r.error().message(), "failed to send frame: websocket write: broken pipe");
  ASSERT_TRUE(rig.app->sendFrame(*rig.client, bytes(10), 0, false, {}, 0, sc));
  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 1);  // number 0 went with the failed write
  // The sink hears of a frame only after its write succeeded, so the failed number 0 is absent.
  // The telemetry below follows the same rule.
  EXPECT_EQ(rig.sink->seqs(), (std::vector<uint16_t>{1}));
  EXPECT_EQ(rig.client->tele->Snapshot(false).framesSent, 1u);
  // With a zero wait this is true only if no send is still open at this moment. A refusal or error
  // path that forgot to close its bracket would show up here.
  EXPECT_TRUE(rig.app->consent->waitQuiesce(0ns, true, false));  // every bracket closed
}

TEST_F(FrameSender, SlowWriteLogsTheStall) {
  LoopRig rig;
  rig.approve();
  auto c = rig.clock;
  // The hook moves the rig's clock while the write is in progress, so the send measures 3.4 s
  // without any real waiting.
  rig.conn->duringFrameWrite([c] { c->advance(3400ms); });
  auto d = rig.app->sendFrame(*rig.client, bytes(100), 0, false, {}, 0, SendCtx{});
  ASSERT_TRUE(d);
  // A successful send returns how long the write took, by the hand-moved clock.
  EXPECT_EQ(*d, 3400ms);
  // The log gives the time with one decimal and the payload size, 100 bytes, without the 8-byte
  // header that the telemetry includes.
  EXPECT_TRUE(
      Lines::get().has("stall: フレーム送信に 3.4 秒かかりました（100 "
                       "バイト）＝相手が読めていません（配送路の背圧）"));
  rig.conn->duringFrameWrite([c] { c->advance(3000ms); });
  // Removes the first stall line; otherwise the check for an empty log could not tell the two
  // sends apart.
  Lines::get().clear();
  ASSERT_TRUE(rig.app->sendFrame(*rig.client, bytes(100), 0, false, {}, 0, SendCtx{}));
  EXPECT_TRUE(Lines::get().all().empty());  // exactly 3 s is not a stall
}

// On the timeline used here the rig starts at 0 s, the input comes at 10 s and the first two sends
// happen at 12 s. Their capture times, 9 s and 10.5 s, lie on either side of the input, and that
// alone decides which one gives the sample.
TEST_F(FrameSender, OperationToSendTakesTheFirstFrameCapturedAfterTheInput) {
  LoopRig rig;
  rig.approve();
  std::mutex mu;
  std::vector<nlohmann::json> trace;
  // Each trace line is one JSON object. The mutex guards the list between this callback and the
  // reads at the end of the test.
  rig.app->tracer = telemetry::NewTracer(
      [&](std::string_view l) {
        std::lock_guard lk(mu);
        trace.push_back(nlohmann::json::parse(l));
      },
      rig.clock->now(), 64);
  auto start = rig.clock->now();
  // The input at 10 s on the rig's clocks (wall and monotonic move together).
  rig.clock->advance(12s);
  const int64_t input = unixNs(rig.app->wallNow() - 2s);
  rig.app->lastInputAt = input;
  SendCtx before{start + 9s, 1, true, 0, nullptr};
  ASSERT_TRUE(rig.app->sendFrame(*rig.client, bytes(50), 0, false, {}, 0, before));
  EXPECT_EQ(rig.app->lastInputAt.load(), input);  // captured before the input: no sample
  // Captured at 10.5 s and sent at 12 s: 500 ms from input to capture plus 1500 ms from capture to
  // send make the 2000 ms checked below.
  SendCtx after{start + 10500ms, 2, true, 3, nullptr};
  ASSERT_TRUE(rig.app->sendFrame(*rig.client, bytes(50), 0, false, {}, 0, after));
  // Taking the sample resets the stored input time to 0, so later frames do not measure the same
  // input again.
  EXPECT_EQ(rig.app->lastInputAt.load(), 0);
  auto r = rig.client->tele->Snapshot(false);
  EXPECT_EQ(r.operationToSend.count, 1u);
  EXPECT_EQ(r.operationToSend.max, 2000);
  // A sample beyond 3 s is traced but not counted.
  rig.app->lastInputAt = unixNs(rig.app->wallNow() - 3200ms);
  // Captured 1 s ago, after the input of 3.2 s ago, so the sample is valid and only its length
  // keeps it out of the statistics.
  SendCtx late{rig.clock->now() - 1s, 3, false, 0, nullptr};
  ASSERT_TRUE(rig.app->sendFrame(*rig.client, bytes(50), 0, false, {}, 0, late));
  EXPECT_EQ(rig.client->tele->Snapshot(false).operationToSend.count, 1u);
  // Close comes before the lock because the callback takes the same mutex: a line handed over
  // during Close could not be stored while the test held it.
  rig.app->tracer->Close();
  std::lock_guard lk(mu);
  std::vector<nlohmann::json> ops;
  for (auto& t : trace)
    if (t["type"] == "operation") ops.push_back(t);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]["operation_to_send_ms_raw"], 2000.0);
  EXPECT_EQ(ops[0]["input_to_capture_ms"], 500.0);
  EXPECT_EQ(ops[0]["capture_to_send_ms"], 1500.0);
  EXPECT_EQ(ops[0]["capture_seq"], 2);
  EXPECT_EQ(ops[0]["skip_run_length"], 3);
  EXPECT_EQ(ops[0]["accepted_for_stats"], true);
  EXPECT_EQ(ops[1]["operation_to_send_ms_raw"], 3200.0);
  EXPECT_EQ(ops[1]["accepted_for_stats"], false);
}

// The write context is picked in a fixed order: the share context carried by the send, then the
// session's own, then the background context.
TEST_F(FrameSender, WriteContextChoice) {
  LoopRig rig;
  auto share = Context::withCancel(nullptr);
  EXPECT_EQ(rig.app->writeCtx(*rig.client, SendCtx{{}, 0, false, 0, share}), share);
  EXPECT_EQ(rig.app->writeCtx(*rig.client, SendCtx{}), rig.client->ctx);
  // A session made without a context writes under the background context.
  ClientSession bare(rig.conn, nullptr, nullptr, nullptr);
  auto fallback = rig.app->writeCtx(bare, SendCtx{});
  ASSERT_NE(fallback, nullptr);
  EXPECT_FALSE(fallback->deadline().has_value());
  // A cancelled share context stops the write before it starts.
  rig.approve();
  // Consent was given just before, so the refusal below can come only from the cancelled context
  // and not from the gate.
  share->cancel();
  auto r =
      rig.app->sendFrame(*rig.client, bytes(5), 0, false, {}, 0, SendCtx{{}, 0, false, 0, share});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to send frame: context canceled");
}

TEST_F(FrameSender, MetadataMessage) {
  LoopRig rig;
  auto conn = std::make_shared<sessiontest::RecordingConn>();
  // The session has its own connection but shares the rig client's telemetry, which is why the
  // metadata write is counted there.
  ClientSession s(conn, nullptr, nullptr, rig.client->tele);
  ASSERT_TRUE(rig.app->sendMetadata(s, metaOf(1512, 982, 756, 491, 2), 2));
  ASSERT_EQ(conn->writes().size(), 1u);
  const std::string text = conn->writes()[0];
  // The match pins the exact text: keys in alphabetical order, the screen size before the sent
  // size, and at most three decimals in the ping.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\{"monitor":\[1512,982,756,491,0,0\],"ping":[0-9]+(\.[0-9]{1,3})?,"quality":2,"type":"Response"\})")))
      << text;
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(rig.app->wallNow().time_since_epoch())
          .count();
  // The ping is the wall clock in seconds, cut to whole milliseconds. The rig's clock stands still
  // between send and check, so the values can be compared directly.
  EXPECT_DOUBLE_EQ(nlohmann::json::parse(text)["ping"].get<double>(), double(ms) / 1000.0);
  EXPECT_EQ(s.meta().sentAt, rig.clock->now());
  EXPECT_EQ(rig.client->tele->Snapshot(false).metaWrite.count, 1u);
  conn->Close(1000, "");
  auto st = rig.app->sendMetadata(s, {}, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to send metadata: closed");
}

TEST_F(FrameSender, MetadataLoopRepeatsAboutOnceASecondUntilTheConnectionChanges) {
  LoopRig rig;
  rig.app->monoClock = nullptr;  // this task runs on real time
  TaskRunner runner("test-conn");
  // The periodic task repeats the client's last metadata. It stays silent until there is some, and
  // ends once the app's current session is no longer the client it was started for.
  rig.app->startMetadataTask(runner, rig.client);
  // Nothing is repeated before the connection's first frame.
  ASSERT_TRUE(Lines::get().waitFor("Frame stats: sent=0 skipped=0"));
  EXPECT_TRUE(rig.conn->metas().empty());
  rig.client->setLastMeta(metaOf(64, 48, 32, 24, 2));
  {
    std::lock_guard lk(rig.app->mu);
    // Set under the app's mutex to a value other than the 2 in the stored metadata, so the check
    // below shows which of the two levels goes out.
    rig.app->qualityLevel = 3;
  }
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(screentest::eventually([&] { return rig.conn->metas().size() >= 3; }));
  // Paced, not sent back to back: three take at least two ticks (only the lower bound is
  // checked, a busy machine may be late).
  EXPECT_GE(std::chrono::steady_clock::now() - since, 1800ms);
  auto m = rig.conn->metas();
  EXPECT_EQ(m[0]["monitor"], (nlohmann::json{64, 48, 32, 24, 0, 0}));
  EXPECT_EQ(m[0]["quality"], 3);  // the current level
  // Another connection took over: the task ends.
  auto next = std::make_shared<ClientSession>(std::make_shared<screentest::FrameConn>(), nullptr,
                                              nullptr, nullptr);
  {
    std::lock_guard lk(rig.app->mu);
    // Swapping the session is the only stop signal given here; the runner must become idle without
    // a cancel.
    rig.app->session = next;
  }
  ASSERT_TRUE(screentest::eventually([&] { return runner.idle(); }));
  auto lines = Lines::get().all();
  // At least three metadata messages went out in the meantime, so the stats line is not written on
  // every pass.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Frame stats: sent=0 skipped=0")),
            1);
}

TEST_F(FrameSender, MetadataLoopEndsOnAFailedWrite) {
  LoopRig rig;
  rig.app->monoClock = nullptr;
  // Even metadata with default values counts as a first frame and lets the task begin to send.
  rig.client->setLastMeta({});
  rig.conn->failTexts(true);
  TaskRunner runner("test-conn");
  rig.app->startMetadataTask(runner, rig.client);
  // One failed write ends the task although the session is still the current one.
  ASSERT_TRUE(screentest::eventually([&] { return runner.idle(); }));
  EXPECT_TRUE(Lines::get().has(
      "Failed to send periodic metadata: failed to send metadata: websocket write: broken pipe"));
}

TEST_F(FrameSender, CursorModeFromTheSwitchAndAnnouncedAfterEachJoin) {
  struct C {
    const char* value;
    const char* mode;
  };
  // The switch is read without regard to case or surrounding blanks, so " YES " turns the cursor
  // on. A value it does not know, such as "2", gives "none".
  for (auto c : std::vector<C>{{" YES ", "embedded"}, {"2", "none"}}) {
    Lines::get().clear();
    LoopRig rig(screentest::Env{{"SORVEL_CAPTURE_CURSOR", c.value}});
    EXPECT_EQ(rig.app->cursorMode, c.mode);
    // The declaration is logged while the rig is built, and only for a mode other than "none".
    EXPECT_EQ(Lines::get().has(std::string("cursor mode declared to operator: ") + c.mode),
              std::string(c.mode) != "none");
    ASSERT_NE(rig.made, nullptr);
    EXPECT_EQ(rig.made->ShowsCursor(), std::string(c.mode) == "embedded");
    Message sys;
    sys.type = "Sys";
    sys.id = "client-1";
    // A "Sys" message with a client id stands for a join. The announcement is sent for "none" as
    // well, and may arrive later, hence the polling.
    rig.app->handleMessage(sys);
    ASSERT_TRUE(screentest::eventually([&] {
      for (auto& t : rig.conn->texts())
        if (t.value("type", "") == "CursorMode") return t["mode"] == c.mode;
      return false;
    }));
  }
  EXPECT_EQ(cursorModeMessage("none").dump(), R"({"type":"CursorMode","mode":"none"})");
  LoopRig rig;
  auto closed = std::make_shared<sessiontest::RecordingConn>();
  closed->Close(1000, "");
  // A failed announcement gives the caller no error to handle; it appears only in the log.
  rig.app->sendCursorMode(Context::background(), closed);
  EXPECT_TRUE(Lines::get().has("Failed to send cursor mode: closed"));
}

}  // namespace
}  // namespace sd
