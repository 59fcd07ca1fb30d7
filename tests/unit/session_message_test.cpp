#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/message.h"
#include "relay/route_telemetry.h"
#include "session/quality_config.h"

namespace sd {
namespace {

TEST(Message, DecodesMembersAndIgnoresUnknownOnes) {
  auto m =
      decodeMessage(R"({"type":"Sys","id":"c1","connection_attempt_id":"a1","resume_token":"t",)"
                    R"("reboot_window_ms":90000,"quality_config":{"quality_config_version":"v2"},)"
                    R"("extra":{"deep":[1,2]},"num":7,"codecs":["jpeg",null],"monitor":[1,2,3]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, "Sys");
  EXPECT_EQ(m->id, "c1");
  EXPECT_EQ(m->connectionAttemptId, "a1");
  EXPECT_EQ(m->resumeToken, "t");
  EXPECT_EQ(m->rebootWindowMs, 90000);
  ASSERT_TRUE(m->qualityConfig);
  EXPECT_EQ(*m->qualityConfig, R"({"quality_config_version":"v2"})");
  EXPECT_EQ(m->num, 7);
  EXPECT_EQ(m->codecs, (std::vector<std::string>{"jpeg", ""}));
  EXPECT_EQ(m->monitor, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(m->relayAssignment);
}

TEST(Message, OptionalMembersTellAbsentFromZero) {
  auto absent = decodeMessage(R"({"type":"Operation"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->quit);
  EXPECT_FALSE(absent->ping);
  EXPECT_FALSE(absent->changeMonitor);
  EXPECT_FALSE(absent->x);

  auto zero = decodeMessage(
      R"({"type":"Operation","quit":false,"ping":0,"change_monitor":0,"x":0,"pressed":false})");
  ASSERT_TRUE(zero);
  ASSERT_TRUE(zero->quit);
  EXPECT_FALSE(*zero->quit);
  ASSERT_TRUE(zero->ping);
  EXPECT_EQ(*zero->ping, 0.0);
  ASSERT_TRUE(zero->changeMonitor);
  EXPECT_EQ(*zero->changeMonitor, 0);
  ASSERT_TRUE(zero->x);
  ASSERT_TRUE(zero->pressed);

  // JSON null counts as absent.
  auto null = decodeMessage(R"({"type":"Operation","quit":null,"text":null})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->quit);
  EXPECT_EQ(null->text, "");
}

TEST(Message, RefusesMalformedTextAndWrongTypes) {
  const char* bad[] = {
      R"({"type":123})",
      R"({"type":"Err","num":"404"})",
      R"({"type":"Err","num":1.5})",
      R"({"type":"Operation","quit":"yes"})",
      R"({"type":"Operation","ping":"now"})",
      R"({"type":"Operation","change_monitor":2.0})",
      R"({"type":"Operation","codecs":"jpeg"})",
      R"({"type":"Operation","monitor":[1,"2"]})",
      R"({"type":"Sys","reboot_window_ms":18446744073709551615})",
      R"({"type":"Sys")",
      R"(not json)",
      R"([1,2])",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(decodeMessage(text)) << text;
  // A top-level null decodes to an empty message (its type is then unknown).
  auto n = decodeMessage("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type, "");
}

TEST(Message, RefusesDeepNestingBeforeParsing) {
  std::string deep(200000, '[');
  auto m = decodeMessage(deep);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("nested deeper than 10000"), std::string::npos);
  // Brackets inside strings do not count.
  std::string inString = R"({"type":"X","text":")" + std::string(20000, '[') + R"("})";
  auto ok = decodeMessage(inString);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, "X");
  EXPECT_TRUE(checkJSONDepth(std::string(10000, '[')));
  EXPECT_FALSE(checkJSONDepth(std::string(10001, '[')));
}

TEST(Message, OutboundKeyOrders) {
  EXPECT_EQ(encodeJSON(joinMessage("123456", false, "tok")),
            R"({"type":"Client","code":"123456"})");
  EXPECT_EQ(encodeJSON(joinMessage("123456", true, "")),
            R"({"type":"Client","code":"123456","resume_capable":true})");
  EXPECT_EQ(encodeJSON(joinMessage("123456", true, "tok")),
            R"({"type":"Client","code":"123456","resume_token":"tok","resume_capable":true})");
  EXPECT_EQ(encodeJSON(monitorCountMessage(2)), R"({"number_of_monitors":2,"type":"Response"})");
  EXPECT_EQ(encodeJSON(quitMessage()), R"({"quit":true,"type":"Response"})");
  // Invalid UTF-8 is replaced rather than failing the whole message.
  EXPECT_EQ(encodeJSON(nlohmann::json{{"a", std::string("x\xff")}}), "{\"a\":\"x\xEF\xBF\xBD\"}");
}

TEST(Message, ErrorTable) {
  struct {
    int64_t num;
    const char* key;
  } cases[] = {{404, "error.invalidCode"}, {408, "error.timeout"},     {409, "error.usedCode"},
               {410, "error.noOperator"},  {504, "error.expiredCode"}, {503, "error.generic"},
               {0, "error.generic"},       {-1, "error.generic"}};
  for (auto& c : cases) EXPECT_EQ(errorKeyFor(c.num), c.key) << c.num;
}

TEST(RouteTelemetry, MessageShapeAndTimestamp) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1772352942) + milliseconds(7));
  EXPECT_EQ(routeTimestamp(t), "2026-03-01T08:15:42.007Z");
  EXPECT_EQ(routeTimestamp(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59.999Z");

  auto attempt = buildRouteTelemetryFor(kEventRouteAttempt, kRouteWSS, "", t);
  EXPECT_EQ(encodeJSON(attempt.toJSON()),
            R"({"type":"RouteTelemetry","event":"route-attempt","attempted_route":"wss-legacy",)"
            R"("ts":"2026-03-01T08:15:42.007Z","connection_attempt_id":null})");
  auto est = buildRouteTelemetryFor(kEventRouteEstablished, kRouteWSS, "a-9", t);
  est.fromRoute = "wss-legacy";
  est.routeFallbackReason = "route-lost";
  EXPECT_EQ(
      encodeJSON(est.toJSON()),
      R"({"type":"RouteTelemetry","event":"route-established","attempted_route":"wss-legacy",)"
      R"("ts":"2026-03-01T08:15:42.007Z","connection_attempt_id":"a-9",)"
      R"("from_route":"wss-legacy","route_fallback_reason":"route-lost"})");
}

TEST(QualityConfig, ParseCases) {
  auto ok = parseQualityConfig(
      R"({"quality_config_version":"q1","window_seconds":30,"degrade_loss_ratio":0.25,)"
      R"("auto_degrade_enabled":true,"unknown":1})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->qualityConfigVersion, "q1");
  EXPECT_EQ(ok->windowSeconds, 30);
  EXPECT_DOUBLE_EQ(ok->degradeLossRatio, 0.25);
  EXPECT_TRUE(ok->autoDegradeEnabled);

  struct {
    const char* raw;
    const char* want;
  } bad[] = {
      {"", "empty payload"},
      {"{", "decode: "},
      {R"({"quality_config_version":"q","window_seconds":"30"})", "decode: "},
      {"[1]", "decode: "},
      {R"({"window_seconds":30})", "missing quality_config_version"},
      {R"({"quality_config_version":""})", "missing quality_config_version"},
      {"null", "missing quality_config_version"},
  };
  for (auto& c : bad) {
    auto r = parseQualityConfig(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.raw << " -> " << r.error().message();
  }
}

}  // namespace
}  // namespace sd
