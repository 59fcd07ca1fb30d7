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

TEST(Message, DepthCheck) {
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  struct {
    std::string text;
    int maxDepth;
    bool want;
  } cases[] = {
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{}]})", 2, false},
      {R"({"a":[{}]})", 3, true},
      {"[[],[],[]]", 2, true},  // siblings do not add up
      {deep64, kMaxJSONDepth, true},
      {deep65, kMaxJSONDepth, false},
      // Brackets inside strings do not count, escaped quotes do not end the string, an
      // escaped backslash does not escape the quote after it.
      {R"(["[[[[", "\"[[[[", "\\", "{{"])", 1, true},
      {R"(["\\"[[])", 1, false},
      {R"("\u005b[[")", 0, true},
      // Closers without openers are not credited.
      {"]]]][[", 1, false},
      {"[", -1, false},
      {"", 0, true},
      // The parser reads no further than a NUL byte, nor does the scan.
      {std::string("[]\0[[[[", 7), 1, true},
      {std::string("[[\0]]", 5), 1, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(checkJSONDepth(c.text, c.maxDepth), c.want) << c.text << " / " << c.maxDepth;
  }
}

TEST(Message, RefusesDeepOrHugeMessagesBeforeParsing) {
  auto deep = decodeMessage(std::string(200000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 64 levels");
  // 64 levels, the outer object included, still decode.
  auto ok =
      decodeMessage(R"({"type":"X","extra":)" + std::string(63, '[') + std::string(63, ']') + "}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->type, "X");
  auto tooDeep =
      decodeMessage(R"({"type":"X","extra":)" + std::string(64, '[') + std::string(64, ']') + "}");
  EXPECT_FALSE(tooDeep);
  // Brackets inside strings do not count.
  auto inString = decodeMessage(R"({"type":"X","text":")" + std::string(20000, '[') + R"("})");
  ASSERT_TRUE(inString);
  EXPECT_EQ(inString->text.size(), 20000u);

  // Ten MiB of tiny strings would take hundreds of MB as a tree: refused before it is built.
  std::string tiny = R"({"type":"Heartbeat","pad":[)";
  while (tiny.size() < 10 * 1024 * 1024 - 8) tiny += R"("",)";
  tiny += R"(""]})";
  auto many = decodeMessage(tiny);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "JSON holds more than 100000 values");
  std::string some = R"({"type":"Heartbeat","pad":[0)";
  for (int i = 1; i < 50000; ++i) some += ",0";
  some += "]}";
  EXPECT_TRUE(decodeMessage(some));
  // One long string is one value.
  auto longText = decodeMessage(R"({"type":"Sys","id":")" + std::string(10'000'000, 'x') + R"("})");
  ASSERT_TRUE(longText);
  EXPECT_EQ(longText->id.size(), 10'000'000u);
}

TEST(Message, ListMembersAreBounded) {
  auto list = [](const char* item, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(item);
    return s + "]";
  };
  auto codecs = decodeMessage(R"({"type":"Operation","cmd":"caps","codecs":)" +
                              list(R"("jpeg")", kMaxListEntries) + "}");
  ASSERT_TRUE(codecs) << codecs.error().message();
  EXPECT_EQ(codecs->codecs.size(), kMaxListEntries);
  auto monitor =
      decodeMessage(R"({"type":"Response","monitor":)" + list("1", kMaxListEntries) + "}");
  ASSERT_TRUE(monitor) << monitor.error().message();
  EXPECT_EQ(monitor->monitor.size(), kMaxListEntries);

  struct {
    std::string text;
    const char* want;
  } bad[] = {
      {R"({"type":"Operation","cmd":"caps","codecs":)" + list(R"("jpeg")", 65) + "}",
       R"(member "codecs" has 65 entries, more than 64)"},
      {R"({"type":"Operation","cmd":"caps","codecs":)" + list("null", 50000) + "}",
       R"(member "codecs" has 50000 entries, more than 64)"},
      {R"({"type":"Response","monitor":)" + list("7", 65) + "}",
       R"(member "monitor" has 65 entries, more than 64)"},
  };
  for (auto& c : bad) {
    auto m = decodeMessage(c.text);
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
  }
}

TEST(Message, ParseErrorsQuoteLittleOfTheInput) {
  // The parser names the token it stopped at: an unterminated string of a megabyte, a
  // number of a megabyte of digits.
  const std::string longString = R"({"type":")" + std::string(1 << 20, 'a');
  const std::string longNumber = R"({"type":"X","num":1)" + std::string(1 << 20, '0') + "}";
  for (const auto& text : {longString, longNumber}) {
    auto m = decodeMessage(text);
    ASSERT_FALSE(m);
    EXPECT_LT(m.error().message().size(), 400u) << m.error().message().substr(0, 100);
    EXPECT_TRUE(m.error().message().ends_with(" bytes)")) << m.error().message();
  }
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
    std::string raw;
    const char* want;
  } bad[] = {
      {"", "empty payload"},
      {"{", "decode: "},
      {R"({"quality_config_version":"q","window_seconds":"30"})", "decode: "},
      {"[1]", "decode: "},
      {R"({"window_seconds":30})", "missing quality_config_version"},
      {R"({"quality_config_version":""})", "missing quality_config_version"},
      {"null", "missing quality_config_version"},
      {std::string(65, '[') + std::string(65, ']'), "decode: JSON nested deeper than 64 levels"},
  };
  for (auto& c : bad) {
    auto r = parseQualityConfig(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.raw << " -> " << r.error().message();
  }
}

}  // namespace
}  // namespace sd
