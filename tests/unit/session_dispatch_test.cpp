/*
 * Feeds control-channel messages into an App and checks the effects: page scripts, log lines,
 * connection writes and App fields. Tests usually call `make`, which builds an App around a
 * recording connection, then `handle`, which decodes one JSON text and passes it to the App on the
 * test's own thread; the keep-request tests go through `connect` instead. Page scripts and
 * captured lines pile up across the cases of a test, so a check that needs a fresh line clears the
 * capture first. App fields are touched under `app->mu`, which the tests release before calling
 * into the App again.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "protocol/message.h"
#include "session_fixture.h"

namespace sd {
namespace {

using namespace sessiontest;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { sessiontest::Lines::get().start(); }
  // `app` is already null after tests that reset it in their loops. Capture stops last, so lines
  // logged during shutdown still go to the list.
  void TearDown() override {
    if (app) app->shutdown(false);
    app.reset();
    sessiontest::Lines::get().stop();
  }

  void make(std::map<std::string, std::string> vars = {},
            std::function<std::chrono::system_clock::time_point()> wall = {}) {
    // `emplace` keeps an entry that is already there, so a test's own relay host wins over this
    // default.
    vars.emplace("SORVEL_RELAY_HOST", "127.0.0.1:9");
    app = testApp(vars, page, std::move(wall));
    conn = std::make_shared<RecordingConn>();
    client = attachConn(*app, conn);
    // Locked only now because `attachConn` takes the same mutex itself. The join code set here
    // comes back as the second argument of `initFt`.
    std::lock_guard lk(app->mu);
    app->joinCode = "123456";
  }

  // A failed ASSERT returns from this helper only; the test is marked failed, but its body goes on
  // after the call.
  void handle(const std::string& text) {
    auto m = decodeMessage(text);
    ASSERT_TRUE(m) << text;
    app->handleMessage(*m);
  }

  std::shared_ptr<PageLog> page = std::make_shared<PageLog>();
  std::shared_ptr<RecordingConn> conn;
  ClientSessionPtr client;
  std::unique_ptr<App> app;
};

TEST_F(Dispatch, ServerErrorsShowTheirKeyAndEndTheConnection) {
  struct {
    int num;
    const char* script;
  } cases[] = {
      {404, R"(showError("error.invalidCode"))"}, {408, R"(showError("error.timeout"))"},
      {409, R"(showError("error.usedCode"))"},    {410, R"(showError("error.noOperator"))"},
      {504, R"(showError("error.expiredCode"))"}, {503, R"(showError("error.generic"))"},
      {500, R"(showError("error.generic"))"},
  };
  // Each case needs a new App, since the error leaves the old one terminal with its connection
  // closed and its session ended.
  for (auto& c : cases) {
    make();
    handle(R"({"type":"Err","num":)" + std::to_string(c.num) + "}");
    EXPECT_TRUE(page->saw(c.script)) << c.num;
    EXPECT_TRUE(sessiontest::Lines::get().has("Error: " + std::to_string(c.num)));
    EXPECT_TRUE(app->wsTerminal.load()) << c.num;
    EXPECT_TRUE(conn->closed()) << c.num;
    EXPECT_TRUE(client->ended()) << c.num;
    app->shutdown(false);
    app.reset();
  }
}

// Either flag alone is enough to turn 409 and 503 into a retry. The connection is closed as for
// other errors, but `wsTerminal` stays false and no error reaches the page, whereas 409 without a
// flag shows "error.usedCode".
TEST_F(Dispatch, TransientErrorsDuringKeepOrResumeAreRetried) {
  for (int num : {409, 503}) {
    for (bool resume : {false, true}) {
      make();
      {
        std::lock_guard lk(app->mu);
        (resume ? app->reboot.resume : app->reboot.keep) = true;
      }
      handle(R"({"type":"Err","num":)" + std::to_string(num) + "}");
      EXPECT_TRUE(sessiontest::Lines::get().has("reconnect: transient エラー " +
                                                std::to_string(num) + " のため再試行します"));
      EXPECT_TRUE(page->saw("showReconnecting()"));
      EXPECT_FALSE(app->wsTerminal.load());
      EXPECT_TRUE(conn->closed());
      for (const auto& s : page->scripts()) EXPECT_FALSE(s.starts_with("showError")) << s;
      {
        std::lock_guard lk(app->mu);
        app->reboot = rebootState{};
      }
      app->shutdown(false);
      app.reset();
    }
  }
}

// The level moves by at most one step per ping and stays within 0 to 3. A low age lowers it, a
// high one raises it, and the cases place the limits between 0.19 and 0.3 s and between 0.39 and
// 0.41 s: from level 2, 0.39 stays and 0.41 gives 3.
TEST_F(Dispatch, PingMovesTheQualityLevel) {
  using namespace std::chrono;
  // A fixed clock makes the age exact; with real time, the cases close to a limit could fall on
  // either side.
  auto fixedNow = system_clock::time_point(seconds(1800000000));
  make({}, [fixedNow] { return fixedNow; });
  double nowS = 1800000000.0;
  struct {
    int before;
    double age;
    int after;
  } cases[] = {
      {1, 0.1, 0}, {0, 0.1, 0},  {1, 0.3, 1},  {1, 0.5, 2},
      {3, 0.5, 3}, {2, 0.19, 1}, {2, 0.39, 2}, {2, 0.41, 3},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lk(app->mu);
      app->qualityLevel = c.before;
    }
    // For age 0.1 the message carries 1799999999.900; the rounding of a double at this size is too
    // small to show in the six decimals of the logged "0.100000".
    handle(fmt::format(R"({{"type":"Operation","ping":{:.3f}}})", nowS - c.age));
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->qualityLevel, c.after) << c.before << " age " << c.age;
  }
  EXPECT_TRUE(sessiontest::Lines::get().has("ping: 0.100000"));
  EXPECT_TRUE(sessiontest::Lines::get().has("ping: 0.500000"));
}

// Messages count displays from 1 while `currentMonitor` counts from 0, so a request for 2 stores
// 1.
TEST_F(Dispatch, ChangeMonitor) {
  make();
  app->numDisplays = [] { return 2; };
  {
    std::lock_guard lk(app->mu);
    // Set to a nonzero value so that the reset to 0 by the refused request can be seen.
    app->previousNumberOfMonitors = 2;
  }
  handle(R"({"type":"Operation","change_monitor":3})");
  EXPECT_TRUE(sessiontest::Lines::get().has("Monitor change failed"));
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->currentMonitor, 0);
    EXPECT_EQ(app->previousNumberOfMonitors, 0);
    EXPECT_EQ(app->numberOfMonitors, 2);
  }
  handle(R"({"type":"Operation","change_monitor":2})");
  EXPECT_TRUE(sessiontest::Lines::get().has("Change monitor: 2"));
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->currentMonitor, 1);
  }
  // 0 and below name no display: refused, the shared display stays.
  for (const char* bad : {R"({"type":"Operation","change_monitor":0})",
                          R"({"type":"Operation","change_monitor":-4})"}) {
    // The request for display 3 already logged this same failure, so the old line must go before
    // each check.
    sessiontest::Lines::get().clear();
    handle(bad);
    EXPECT_TRUE(sessiontest::Lines::get().has("Monitor change failed")) << bad;
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->currentMonitor, 1);
  }
}

TEST_F(Dispatch, QuitOnlyWhenTrue) {
  make();
  handle(R"({"type":"Operation","quit":false})");
  EXPECT_EQ(page->terminated(), 0);
  EXPECT_FALSE(app->closing.load());
  // The ping shares the message with the quit to show that handling stops at the quit.
  handle(R"({"type":"Operation","quit":true,"ping":1})");
  EXPECT_TRUE(sessiontest::Lines::get().has("Quit signal received. Exiting program."));
  EXPECT_EQ(page->terminated(), 1);
  EXPECT_TRUE(app->closing.load());
  EXPECT_FALSE(
      sessiontest::Lines::get().hasPrefix("ping: "));  // nothing else of the message is handled
  for (const auto& w : conn->writes()) EXPECT_EQ(w.find("\"quit\""), std::string::npos) << w;
}

TEST_F(Dispatch, SysWithoutIdKeepsResumeInformationAndDoesNotJoin) {
  make({{"SORVEL_REBOOT_RESUME", "1"}});
  handle(R"({"type":"Sys","resume_token":"tok-1","reboot_window_ms":45000})");
  EXPECT_FALSE(app->wsJoined.load());
  EXPECT_FALSE(page->saw("showConnected()"));
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->resumeToken, "tok-1");
    EXPECT_EQ(app->rebootWindowMs, 45000);
  }
  // The server's window takes the place of the limit passed in: 45000 ms gives 45 s, not 120 s.
  EXPECT_EQ(app->effectiveGiveUp(std::chrono::seconds(120)), std::chrono::seconds(45));
}

// The same message as in the test before, but without SORVEL_REBOOT_RESUME neither value is
// stored.
TEST_F(Dispatch, ResumeInformationNeedsTheGate) {
  make();
  handle(R"({"type":"Sys","resume_token":"tok-1","reboot_window_ms":45000})");
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->resumeToken, "");
  EXPECT_EQ(app->rebootWindowMs, 0);
}

TEST_F(Dispatch, SysWithIdJoins) {
  make();
  handle(R"({"type":"Sys","id":"c-7","quality_config":{"quality_config_version":"q9"}})");
  EXPECT_TRUE(app->wsJoined.load());
  EXPECT_TRUE(sessiontest::Lines::get().has(R"(ID: "c-7")"));
  EXPECT_TRUE(page->saw("showConnected()"));
  // The id comes from the message, the join code and the host from `make`.
  EXPECT_TRUE(page->saw(R"(initFt("c-7", "123456", "wss://127.0.0.1:9/ws/ft/"))"));
  EXPECT_TRUE(app->consent->isAttached());
  EXPECT_TRUE(sessiontest::Lines::get().has(
      R"(quality_config: 受領 version="q9" auto_degrade=false（判定器は未配線・inert）)"));
  // The route-established report goes out from its own task, with a null attempt id.
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : conn->writes()) {
      if (w.find(R"("event":"route-established")") != std::string::npos) return true;
    }
    return false;
  }));
  for (const auto& w : conn->writes()) {
    if (w.find("route-established") != std::string::npos) {
      EXPECT_NE(w.find(R"("connection_attempt_id":null)"), std::string::npos) << w;
    }
  }
}

TEST_F(Dispatch, QualityConfigWithoutVersionIsDiscarded) {
  make();
  handle(R"({"type":"Sys","id":"c-1","quality_config":{"window_seconds":5}})");
  EXPECT_TRUE(
      sessiontest::Lines::get().has("quality_config: 破棄 (missing quality_config_version)"));
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->qualityCfg.qualityConfigVersion, "");
}

TEST_F(Dispatch, UnknownTypeAndMonitorCount) {
  make();
  handle(R"({"type":"Bogus"})");
  EXPECT_TRUE(sessiontest::Lines::get().has("Unknown type"));
  {
    std::lock_guard lk(app->mu);
    app->numberOfMonitors = 3;
  }
  app->sendMonitorCount();
  EXPECT_TRUE(sessiontest::Lines::get().has("Updated number of monitors: 3"));
  auto w = conn->writes();
  ASSERT_FALSE(w.empty());
  // Compared as exact text, so the order of the keys counts too.
  EXPECT_EQ(w.back(), R"({"number_of_monitors":3,"type":"Response"})");
}

TEST_F(Dispatch, KeepRequestNeedsTheGate) {
  make({{"SORVEL_RELAY_HOST", "127.0.0.1:1"}});
  app->connect("123456", true);
  // Checked without waiting: `connect` has to refuse the keep request before it returns. The
  // connection failure below comes later and is polled for.
  EXPECT_TRUE(sessiontest::Lines::get().has(
      "reboot-survive: SORVEL_REBOOT_RESUME 未設定のため維持要求を無視します（実験機能）"));
  EXPECT_FALSE(app->rebootSnapshot().keep);
  // Without keep, one run: the closed port shows the offline error.
  EXPECT_TRUE(eventually([&] { return page->saw(R"(showError("error.offline"))"); }));
  EXPECT_TRUE(sessiontest::Lines::get().hasPrefix("WebSocket connection failed: "));
}

TEST_F(Dispatch, KeepRequestWithTheGateIsSupervisedAndReleasedOnExit) {
  make({{"SORVEL_RELAY_HOST", "127.0.0.1:1"}, {"SORVEL_REBOOT_RESUME", "1"}});
  app->connect("123456", true);
  EXPECT_TRUE(sessiontest::Lines::get().has(
      "reboot-survive: この OS では再起動をまたぐ復帰は未対応（resume token の保護保存が未実装）"));
  // Keep stays on although the line above reports that resuming across a restart is not supported
  // on this OS.
  EXPECT_TRUE(app->rebootSnapshot().keep);
  // This retry line is waited for, as it follows a failed attempt; `requestExit` must then have
  // dropped keep by the time it returns.
  EXPECT_TRUE(sessiontest::Lines::get().waitFor("reconnect: 1s 後に再接続します"));
  app->requestExit(true);
  EXPECT_TRUE(sessiontest::Lines::get().has("reboot-survive: 解除"));
  EXPECT_FALSE(app->rebootSnapshot().keep);
}

TEST_F(Dispatch, ServerTextsAreLoggedQuotedOnOneBoundedLine) {
  make();
  const std::string huge(10'000'000, 'x');
  // The closing quote comes before the cut note, so the expected lines below add only the opening
  // one.
  const std::string cut = std::string(256, 'x') + "\"... (cut at 256 of 10000000 bytes)";
  // The limit counts bytes, not characters. 255 x's and the three bytes of あ make 258; a cut at
  // 256 would keep one byte of あ, so the text ends at 255.
  struct {
    nlohmann::json message;
    std::string line;  // the line the text shows up in
  } cases[] = {
      {{{"type", "Sys"}, {"id", "client-1"}}, R"(ID: "client-1")"},
      // A forged second line and terminal escapes stay escaped inside the quotes.
      {{{"type", "Sys"}, {"id", "c\n2026-12-19T14:00:00Z ID: forged\x1b[2K\x1b]0;t\a"}},
       R"(ID: "c\n2026-12-19T14:00:00Z ID: forged\x1b[2K\x1b]0;t\a")"},
      {{{"type", "Sys"}, {"id", huge}}, "ID: \"" + cut},
      // Cut before a character that does not fit whole.
      {{{"type", "Sys"}, {"id", std::string(255, 'x') + "あ"}},
       "ID: \"" + std::string(255, 'x') + "\"... (cut at 255 of 258 bytes)"},
      {{{"type", "Sys"}, {"id", "c-1"}, {"quality_config", {{"quality_config_version", "q\n1"}}}},
       R"(quality_config: 受領 version="q\n1" auto_degrade=false（判定器は未配線・inert）)"},
      {{{"type", "Sys"}, {"id", "c-1"}, {"quality_config", {{"quality_config_version", huge}}}},
       "quality_config: 受領 version=\"" + cut + " auto_degrade=false（判定器は未配線・inert）"},
      {{{"type", "Operation"}, {"cmd", "tile-reset"}, {"reason", huge}},
       "Tile reset ignored: codec is not TileBatchV1 (reason=\"" + cut + ")"},
  };
  for (auto& c : cases) {
    sessiontest::Lines::get().clear();
    handle(c.message.dump());
    auto lines = sessiontest::Lines::get().all();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
        << c.line.substr(0, 80) << "\nnot among the lines:\n"
        << fmt::format("{}", fmt::join(lines, "\n")).substr(0, 2000);
    // Checks every line the message caused, not just the expected one, so a server text can't slip
    // into some other line raw or at full length.
    for (const auto& l : lines) {
      EXPECT_EQ(l.find_first_of("\n\r\x1b\a"), std::string::npos) << l.substr(0, 80);
      EXPECT_LT(l.size(), 2048u) << l.substr(0, 80);
    }
  }
}

TEST_F(Dispatch, HugeNumbersAreHeldToTheirBounds) {
  using namespace std::chrono;
  auto fixedNow = system_clock::time_point(seconds(1800000000));
  make({{"SORVEL_REBOOT_RESUME", "1"}}, [fixedNow] { return fixedNow; });
  {
    // One App serves all four pings, so the level carries over: 0 goes to 1 and 2 on the two late
    // ones, then back to 1 and 0 on the two early ones.
    std::lock_guard lk(app->mu);
    app->qualityLevel = 0;
  }
  // A send time far in the past is an hour's latency, recorded as such; one far in the
  // future is an hour the other way, which the collector does not record.
  struct {
    const char* ping;
    const char* line;
    int qualityAfter;
  } pings[] = {
      {"-1e300", "ping: 3600.000000", 1},
      {"-1.7976931348623157e308", "ping: 3600.000000", 2},
      {"1e300", "ping: -3600.000000", 1},
      {"1.7976931348623157e308", "ping: -3600.000000", 0},
  };
  for (auto& p : pings) {
    sessiontest::Lines::get().clear();
    // The number goes in as text, so the decoder gets exactly the spelling in the table.
    handle(fmt::format(R"({{"type":"Operation","ping":{}}})", p.ping));
    EXPECT_TRUE(sessiontest::Lines::get().has(p.line)) << p.ping;
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->qualityLevel, p.qualityAfter) << p.ping;
  }
  auto rtt = client->tele->Snapshot(false).rtt;
  // Only the two positive latencies count, in milliseconds: 3600 s is 3,600,000.
  EXPECT_EQ(rtt.count, 2u);
  EXPECT_DOUBLE_EQ(rtt.min, 3600000.0);
  EXPECT_DOUBLE_EQ(rtt.max, 3600000.0);

  // A reboot window of 2^63-1 ms is taken as a day, as is one already kept.
  handle(R"({"type":"Sys","resume_token":"t","reboot_window_ms":9223372036854775807})");
  {
    std::lock_guard lk(app->mu);
    // 24 × 60 × 60 × 1000 ms.
    EXPECT_EQ(app->rebootWindowMs, 86'400'000);
  }
  EXPECT_EQ(app->effectiveGiveUp(seconds(120)), hours(24));
  {
    std::lock_guard lk(app->mu);
    // Written straight into the field, past the bound applied to messages, so `effectiveGiveUp`
    // has to apply the limit of a day itself.
    app->rebootWindowMs = std::numeric_limits<int64_t>::max();
  }
  EXPECT_EQ(app->effectiveGiveUp(seconds(120)), hours(24));
}

}  // namespace
}  // namespace sd
