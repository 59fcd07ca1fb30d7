// The App's telemetry task, final report and the screen/telemetry parts of NewApp.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "screen/source.h"
#include "session_fixture.h"
#include "xvfb.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using sessiontest::eventually;
using sessiontest::RecordingConn;

std::unique_ptr<App> appWith(std::map<std::string, std::string> vars) {
  return sessiontest::testApp(std::move(vars), std::make_shared<sessiontest::PageLog>());
}

// Parses with exceptions turned off, so a write that is not JSON becomes a discarded value and is
// skipped. A write that does parse has to be an object, since value() throws on arrays and plain
// numbers.
std::vector<nlohmann::json> reports(RecordingConn& c) {
  std::vector<nlohmann::json> out;
  for (const auto& w : c.writes()) {
    auto j = nlohmann::json::parse(w, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "Telemetry") out.push_back(j);
  }
  return out;
}

TEST(TelemetryLoop, ReportsPeriodicallyAndStopsWhenReplaced) {
  auto app = appWith({});
  auto rc = std::make_shared<RecordingConn>();
  auto s = sessiontest::attachConn(*app, rc);
  // Set before the task starts, so the short interval is in place when the loop begins.
  app->telemetryInterval = 30ms;
  s->tele->RecordFrame(108, 1, 0, false, 1ms);
  TaskRunner runner("test-conn");
  app->startTelemetryTask(runner, s);
  // Waiting for two reports tells a repeating loop from one that reports once and stops.
  ASSERT_TRUE(eventually([&] { return reports(*rc).size() >= 2; }));
  auto r = reports(*rc)[0];
  EXPECT_EQ(r["ver"], "v1.0.0");
  EXPECT_EQ(r["frames_sent"], 1);
  // A periodic report leaves the key out altogether instead of carrying it as false.
  EXPECT_FALSE(r.contains("final"));
  // The channel reconnected: the old loop ends at its next tick without sending.
  auto other = std::make_shared<RecordingConn>();
  // The test cancels s->ctx only at its end, so the runner going idle below is put down to this
  // replacement and not to a cancel.
  sessiontest::attachConn(*app, other);
  ASSERT_TRUE(eventually([&] { return runner.idle(); }));
  size_t sent = reports(*rc).size();
  // 100 ms covers three 30 ms intervals, time enough for a loop that was still running to write
  // again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports(*rc).size(), sent);
  EXPECT_TRUE(other->writes().empty());
  s->ctx->cancel();
  app->shutdown(false);
}

TEST(TelemetryLoop, EndsWithTheConnectionContextAndOnWriteErrors) {
  auto app = appWith({});
  auto rc = std::make_shared<RecordingConn>();
  auto s = sessiontest::attachConn(*app, rc);
  app->telemetryInterval = 20ms;
  TaskRunner runner("test-conn");
  app->startTelemetryTask(runner, s);
  s->ctx->cancel();
  // The task ends at its next tick without writing.
  ASSERT_TRUE(eventually([&] { return runner.idle(); }));
  EXPECT_TRUE(rc->writes().empty());

  // Capture has to be running before the write fails, or the line checked below would be missed.
  sessiontest::Lines::get().start();
  rc->Close(1000, "");  // writes fail from now on
  // The first session's context is already cancelled, which would end the loop by itself. A second
  // session on the closed connection leaves the write error as the reason to stop.
  auto s2 = sessiontest::attachConn(*app, rc);
  app->startTelemetryTask(runner, s2);
  ASSERT_TRUE(eventually([&] { return runner.idle(); }));  // ends after the failed write
  EXPECT_TRUE(sessiontest::Lines::get().has("Failed to send telemetry: closed"));
  sessiontest::Lines::get().stop();
  app->shutdown(false);
}

TEST(TelemetryLoop, FinalReportAtShutdownBeforeQuit) {
  auto app = appWith({});
  auto rc = std::make_shared<RecordingConn>();
  // No telemetry task is started in this test, so the report found below comes from shutdown
  // itself. The negotiated codec is set first so that the report has something recognisable to
  // carry.
  sessiontest::attachConn(*app, rc)->tele->SetNegotiate("jpeg", "fallback");
  app->shutdown(true);
  auto writes = rc->writes();
  ASSERT_GE(writes.size(), 2u);
  auto first = nlohmann::json::parse(writes[0]);
  EXPECT_EQ(first["type"], "Telemetry");
  EXPECT_EQ(first["final"], true);
  EXPECT_EQ(first["negotiate"]["codec"], "jpeg");
  EXPECT_NE(writes[1].find("\"quit\":true"), std::string::npos);
  EXPECT_TRUE(rc->closed());
}

TEST(ScreenApp, NewAppMakesTheScreenPartsAndTheTracerOnlyAtLevel3) {
  // Declared before both Apps, so it is destroyed after them and the display outlives whatever
  // they hold on it.
  testing::Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  // Level 2 is the highest value below the tracer's threshold, which pins the boundary from below;
  // level 3 further down pins it from above.
  auto plain = appWith({{"DISPLAY", x.display()}, {"SORVEL_VERBOSE_METRICS", "2"}});
  ASSERT_NE(plain->capSrc, nullptr);
  ASSERT_NE(plain->jpegEnc, nullptr);
  ASSERT_NE(plain->tileEnc, nullptr);
  ASSERT_NE(plain->frameSink, nullptr);
  EXPECT_EQ(plain->jpegEnc->Quality(), 40);
  EXPECT_EQ(plain->tileEnc->Quality(), 40);
  EXPECT_EQ(plain->numberOfMonitors, 1);
  // Stops the test here if the callable was not set, before the next line calls it.
  ASSERT_TRUE(plain->numDisplays);
  EXPECT_EQ(plain->numDisplays(), 1);
  EXPECT_EQ(plain->tracer, nullptr);
  EXPECT_FALSE(plain->capSrc->ShowsCursor());
  plain->shutdown(false);

  auto traced = appWith({{"SORVEL_VERBOSE_METRICS", "3"}, {"SORVEL_CAPTURE_CURSOR", "1"}});
  EXPECT_NE(traced->tracer, nullptr);
  EXPECT_TRUE(traced->capSrc->ShowsCursor());
  EXPECT_EQ(traced->cursorMode, "embedded");
  traced->shutdown(false);  // closes the tracer (its summary goes to standard error)
}

}  // namespace
}  // namespace sd
