// Codec negotiation: the machine's table of cases, the local codec list, and the
// application's announcement, caps reply and time-out.

#include <gtest/gtest.h>

#include "buildinfo.h"
#include "screen/negotiate.h"
#include "screen_fixture.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using negotiate::Machine;
using negotiate::Result;
using screentest::FrameConn;
using screentest::Lines;
using screentest::LoopRig;

// The numbers in the expected results are not positions in this list: tilebatch stands at index 1
// here but is codec 2 in a result, h264 is 1 and jpeg is 0.
const std::vector<std::string> kAll = {"jpeg", "tilebatch", "h264"};
// Also the local list of the forced h264 rows, which expect codec 1 all the same: forcing a codec
// does not depend on its being listed here.
const std::vector<std::string> kNoH264 = {"jpeg", "tilebatch"};

// One call on a fresh (or prepared) machine.
struct Case {
  const char* name;
  std::vector<std::string> local;
  // Empty means that nothing is forced and the announcement or the time-out decides.
  std::string force;
  // Brings the machine into the state the row starts from; the outcomes of these calls are not
  // checked.
  std::function<void(Machine&)> before;  // earlier calls, may be empty
  std::function<negotiate::Outcome(Machine&)> call;
  // Compared with the outcome when the call returns one, and with the confirmed state in either
  // case. An empty reason means that no decision exists yet, which codec 0 alone could not say
  // because it is also JPEG.
  Result want;
  // Whether the call itself must return an outcome; false covers both a decision that stands and
  // one not yet made.
  bool changed;
};

// Binds the arguments now and makes the call later, on the row's own machine. The lambda holds
// copies, since the parameters are gone by the time the table is run.
auto caps(std::vector<std::string> codecs, std::string probe) {
  return [codecs, probe](Machine& m) { return m.OnViewerCaps(codecs, probe); };
}
auto timeout() {
  return [](Machine& m) { return m.OnTimeout(); };
}
auto decodeFail() {
  return [](Machine& m) { return m.OnDecodeFail(); };
}
auto initFail() {
  return [](Machine& m) { return m.OnEncoderInitFail(); };
}
// Turns one of the calls above into a preparing step by dropping its outcome, so that a row can be
// read as "after this, do that".
auto then(std::function<negotiate::Outcome(Machine&)> f) {
  return [f](Machine& m) { f(m); };
}

TEST(Negotiate, TableOfCases) {
  const std::vector<Case> cases = {
      {"tile batches win whatever the probe",
       kAll,
       "",
       {},
       caps(kAll, "fail"),
       {2, "viewer-caps"},
       true},
      {"h264 alone with a passing probe",
       kAll,
       "",
       {},
       caps({"h264"}, "pass"),
       {1, "viewer-caps"},
       true},
      {"probe word forced also passes",
       kAll,
       "",
       {},
       caps({"h264"}, "forced"),
       {1, "viewer-caps"},
       true},
      {"h264 alone with H.264 switched off",
       kNoH264,
       "",
       {},
       caps({"h264"}, "pass"),
       {0, "no-common-codec"},
       true},
      {"h264 alone without a probe",
       kAll,
       "",
       {},
       caps({"h264"}, ""),
       {0, "no-common-codec"},
       true},
      {"a listed jpeg is not looked at",
       kAll,
       "",
       {},
       caps({"jpeg"}, "pass"),
       {0, "no-common-codec"},
       true},
      {"tile batches the client lacks",
       {"jpeg"},
       "",
       {},
       caps({"tilebatch"}, ""),
       {0, "no-common-codec"},
       true},
      {"time-out gives JPEG", kAll, "", {}, timeout(), {0, "timeout"}, true},
      {"caps after the time-out change nothing",
       kAll,
       "",
       then(timeout()),
       caps(kAll, "pass"),
       {0, "timeout"},
       false},
      {"a second caps changes nothing",
       kAll,
       "",
       then(caps({"tilebatch"}, "")),
       caps({"h264"}, "pass"),
       {2, "viewer-caps"},
       false},
      {"forced h264 at caps", kNoH264, "h264", {}, caps({"jpeg"}, ""), {1, "forced"}, true},
      {"forced h264 at the time-out", kNoH264, "h264", {}, timeout(), {1, "forced"}, true},
      {"forced jpeg", kAll, "jpeg", {}, caps(kAll, "pass"), {0, "forced"}, true},
      {"forced h264 survives decode-fail",
       kAll,
       "h264",
       then(timeout()),
       decodeFail(),
       {1, "forced"},
       false},
      {"forced h264 still falls back on init-fail",
       kAll,
       "h264",
       then(timeout()),
       initFail(),
       {0, "init-fail"},
       true},
      {"forced tile batch is not protected",
       kAll,
       "tilebatch",
       then(timeout()),
       decodeFail(),
       {0, "decode-fail"},
       true},
      {"decode-fail from tile batches",
       kAll,
       "",
       then(caps({"tilebatch"}, "")),
       decodeFail(),
       {0, "decode-fail"},
       true},
      {"decode-fail before a decision", kAll, "", {}, decodeFail(), {0, ""}, false},
      {"decode-fail on JPEG", kAll, "", then(timeout()), decodeFail(), {0, "timeout"}, false},
      {"init-fail from H.264",
       kAll,
       "",
       then(caps({"h264"}, "pass")),
       initFail(),
       {0, "init-fail"},
       true},
      {"init-fail on JPEG", kAll, "", then(timeout()), initFail(), {0, "timeout"}, false},
      {"init-fail before a decision", kAll, "", {}, initFail(), {0, ""}, false},
      {"JPEG is final",
       kAll,
       "",
       then(caps({"tilebatch"}, "")),
       [](Machine& m) {
         // This call moves tile batches to JPEG. The next one then has nothing left to fall back
         // to, so it must return no outcome and leave the reason at decode-fail.
         m.OnDecodeFail();
         return m.OnEncoderInitFail();
       },
       {0, "decode-fail"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.local, c.force);
    // Calling an empty std::function throws, so rows without a preparing step are skipped here.
    if (c.before) c.before(m);
    negotiate::Outcome got = c.call(m);
    EXPECT_EQ(got.has_value(), c.changed);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
    // The state is read back even when the call returned nothing, to catch a machine that reports
    // no change but has altered its decision. After a second caps, for instance, it must still
    // hold codec 2 with viewer-caps.
    std::optional<Result> now = m.Confirmed();
    EXPECT_EQ(now.has_value(), !c.want.Reason.empty());
    if (now) {
      EXPECT_EQ(*now, c.want);
    }
  }
}

TEST(Negotiate, LocalCodecsNeedAnEncoderAndTheSwitch) {
  struct {
    negotiate::LocalCaps caps;
    std::vector<std::string> extra;
  } cases[] = {
      {{.h264Encoder = true, .h264Allowed = true}, {"tilebatch", "h264"}},
      {{.h264Encoder = true, .h264Allowed = false}, {"tilebatch"}},
      {{.h264Encoder = false, .h264Allowed = true}, {"tilebatch"}},
      {{.h264Encoder = false, .h264Allowed = false}, {"tilebatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "encoder " << c.caps.h264Encoder << ", allowed " << c.caps.h264Allowed);
    EXPECT_EQ(negotiate::ExtraCodecs(c.caps), c.extra);
    // The full list is the extra codecs with jpeg put in front, so JPEG is present even with
    // neither encoder nor switch.
    auto all = c.extra;
    all.insert(all.begin(), "jpeg");
    EXPECT_EQ(negotiate::localCodecList(c.caps), all);
    // One extra codec means tilebatch alone, and just then the H.264 list must be empty.
    EXPECT_EQ(negotiate::nativeH264Codecs(c.caps).empty(), c.extra.size() == 1);
  }
  // A number that belongs to no codec gets a printable name instead of failing.
  EXPECT_EQ(transport::CodecName(7), "unknown");
}

// An encoder factory that cannot make an encoder: enough to say the build has one.
H264Factory someH264Factory() {
  // The qualified name is needed: the using-declaration above makes a plain Result mean the
  // negotiation result, not the template that carries a value or an error.
  return [](int, int, int) -> sd::Result<std::unique_ptr<encoder::Encoder>> {
    return fail("no encoder in this test");
  };
}

// The tests wait for log lines as proof that a decision was made, so recording has to run from
// before each test body until after it.
class NegotiateApp : public ::testing::Test {
 protected:
  void SetUp() override { Lines::get().start(); }
  void TearDown() override { Lines::get().stop(); }
};

TEST_F(NegotiateApp, CapsDecideOnceAndAreAnsweredOnce) {
  LoopRig rig;
  rig.app->newH264 = someH264Factory();
  rig.app->onViewerCaps({"jpeg", "tilebatch"}, "");
  ASSERT_TRUE(Lines::get().waitFor("Codec negotiated: tilebatch (viewer-caps)"));
  // Waited for separately, because the log line alone does not show that the reply has gone out.
  ASSERT_TRUE(screentest::eventually([&] { return rig.conn->texts().size() == 1; }));
  // Caps comes before type here, the reverse of the raw text in the next test, so this comparison
  // covers the content of the reply and not its order on the wire.
  EXPECT_EQ(rig.conn->texts()[0].dump(),
            R"({"caps":{"codecs":["jpeg","tilebatch","h264"]},"type":"Response"})");
  auto report = rig.client->tele->Snapshot(false).toJSON();
  EXPECT_EQ(report["negotiate"]["codec"], "tilebatch");
  EXPECT_EQ(report["negotiate"]["reason"], "viewer-caps");
  // A later announcement changes nothing and gets no reply.
  rig.app->onViewerCaps({"h264"}, "pass");
  rig.app->onDecodeFail();
  ASSERT_TRUE(Lines::get().waitFor("Codec negotiated: jpeg (decode-fail)"));
  // A reply that must not come cannot be waited for; the pause gives a stray one time to show up
  // before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.conn->texts().size(), 1u);
}

TEST_F(NegotiateApp, CapsReplyKeepsTheWireOrderAndFollowsTheSwitch) {
  LoopRig rig(screentest::Env{{"SORVEL_ENABLE_H264_NEGOTIATE", "off"}});
  rig.app->newH264 = someH264Factory();  // an encoder exists: the switch alone removes H.264
  auto conn = std::make_shared<sessiontest::RecordingConn>();
  rig.app->sendCaps(Context::background(), conn);
  ASSERT_EQ(conn->writes().size(), 1u);
  // Compared as raw text, so a change in key order fails as well as a change in the codecs.
  EXPECT_EQ(conn->writes()[0], R"({"type":"Response","caps":{"codecs":["jpeg","tilebatch"]}})");
  conn->Close(1000, "");
  rig.app->sendCaps(Context::background(), conn);
  // Looked up without waiting: the failed write must have been logged by the time sendCaps
  // returns.
  EXPECT_TRUE(Lines::get().has("Failed to send caps response: closed"));
}

TEST_F(NegotiateApp, H264IsOfferedAndChosenOnlyWithAnEncoderAndTheSwitchOn) {
  // Unset counts as on, and the off words are matched despite case and surrounding blanks, as "
  // OFF " and "False" show. The switch cannot stand in for an encoder: "yes" without one offers
  // nothing more.
  struct {
    std::optional<std::string> sw;  // SORVEL_ENABLE_H264_NEGOTIATE; none: unset
    bool encoder;
    bool offered;
  } cases[] = {
      {std::nullopt, true, true},   {"yes", true, true},    {"1", true, true},
      {std::nullopt, false, false}, {"yes", false, false},  {"0", true, false},
      {"no", true, false},          {" OFF ", true, false}, {"False", true, false},
      {"off", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "switch " << c.sw.value_or("(unset)") << ", encoder " << c.encoder);
    screentest::Env env;
    // Unset means that the key is absent, which is a different case from an empty value.
    if (c.sw) env["SORVEL_ENABLE_H264_NEGOTIATE"] = *c.sw;
    LoopRig rig(env);
    // Set before the reconnect, so that the factory is in place when the connection whose machine
    // is asked below is made.
    if (c.encoder) rig.app->newH264 = someH264Factory();
    rig.reconnect();  // a connection after start-up
    auto conn = std::make_shared<sessiontest::RecordingConn>();
    rig.app->sendCaps(Context::background(), conn);
    ASSERT_EQ(conn->writes().size(), 1u);
    EXPECT_EQ(conn->writes()[0],
              c.offered ? R"({"type":"Response","caps":{"codecs":["jpeg","tilebatch","h264"]}})"
                        : R"({"type":"Response","caps":{"codecs":["jpeg","tilebatch"]}})");
    // A viewer that decodes only H.264 and passed its probe gets it only when offered.
    negotiate::Outcome got = rig.client->nego->OnViewerCaps({"h264"}, "pass");
    ASSERT_TRUE(got.has_value());
    // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
    // For "0" with an encoder, H.264 is not offered, nothing is shared, and the result is codec 0.
    EXPECT_EQ(*got, c.offered ? (Result{1, "viewer-caps"}) : (Result{0, "no-common-codec"}));
  }
}

TEST_F(NegotiateApp, TimeoutDecidesJPEGAndLaterCapsChangeNothing) {
  LoopRig rig;
  auto cctx = Context::withCancel(rig.app->appCtx);
  TaskRunner runner("test-conn");
  rig.app->startNegotiateTimeout(runner, cctx, rig.client->nego);
  ASSERT_TRUE(Lines::get().waitFor("Codec negotiated: jpeg (timeout)"));  // after its 3 s
  rig.app->onViewerCaps({"tilebatch"}, "");
  std::this_thread::sleep_for(100ms);
  // The late announcement gets no answer, even though none was sent before it on this connection.
  EXPECT_TRUE(rig.conn->texts().empty());
  EXPECT_EQ(rig.client->nego->Confirmed(), (Result{0, "timeout"}));
}

TEST_F(NegotiateApp, TimeoutOfAReplacedConnectionDoesNotDecide) {
  LoopRig rig;
  auto cctx = Context::withCancel(rig.app->appCtx);
  auto first = rig.client->nego;  // the machine of the connection that posts the time-out
  TaskRunner runner("test-conn");
  rig.app->startNegotiateTimeout(runner, cctx, first);
  rig.reconnect();  // the next connection's machine
  // A cancelled context ends the task without a decision.
  auto gone = Context::withCancel(rig.app->appCtx);
  rig.app->startNegotiateTimeout(runner, gone, rig.client->nego);
  // Cancelled at once, well before the time-out could expire, so only the cancellation can end
  // this task early.
  gone->cancel();
  // The limit leaves room for the first task to run its full 3 s; checking sooner would pass
  // before its time-out had a chance to decide anything.
  ASSERT_TRUE(screentest::eventually([&] { return runner.idle(); }, 10s));
  // Covers both tasks: the first must not decide for the machine that replaced its own, and the
  // second was cancelled.
  EXPECT_FALSE(rig.client->nego->Confirmed().has_value());
}

// The development banner shows the codec outside production when a window exists.
class WindowPage : public sessiontest::PageLog {
 public:
  // The plain page log serves as the case without a window, so this override is the one difference
  // between the two pages.
  bool present() const override { return true; }
};

TEST_F(NegotiateApp, ActiveCodecShownOnlyOutsideProductionWithAWindow) {
  struct Want {
    std::map<std::string, std::string> env;
    bool window;
    bool shown;
  };
  for (const auto& w : std::vector<Want>{
           {{}, true, true},
           {{}, false, false},
           {{{"SORVEL_RELAY_HOST", std::string(build::kProductionHost)}}, true, false}}) {
    LoopRig rig(w.env);
    auto page =
        w.window ? std::make_shared<WindowPage>() : std::make_shared<sessiontest::PageLog>();
    rig.app->setUI(page);
    // Called directly, without a machine or an announcement, so that only the environment and the
    // window vary; codec 2 is what the page should see as "tilebatch".
    rig.app->finalizeNegotiation(2, "viewer-caps");
    EXPECT_EQ(page->saw(R"(setActiveCodec("tilebatch"))"), w.shown);
  }
}

}  // namespace
}  // namespace sd
