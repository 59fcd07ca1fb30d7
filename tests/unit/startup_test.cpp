/*
 * Checks how start-up settings are read: the command line into startupOptions, the relay host into
 * Endpoints, and the SORVEL_ variables into switches. The environment is handed over as a lookup
 * function that envOf builds from a map, so a test decides exactly which variables exist. Many
 * switch readers also add start-up lines to a list owned by the caller. Tests clear that list
 * between groups of reads, so that each comparison sees only the new lines.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "app/startup.h"
#include "app/switches.h"
#include "buildinfo.h"
#include "env_lookup.h"

namespace sd {
namespace {

using sd::testing::envOf;

// The parentheses matter: they repeat 'a' 64 times, while braces would make a string of two
// characters.
const std::string kSecret(64, 'a');

TEST(StartupArgs, Table) {
  // A row holds the arguments and the options expected from them. A code is six ASCII digits. An
  // invalid value clears an earlier good one, so "--code=654321" then "--code=abc" leaves it
  // empty, but an empty or missing value leaves the earlier one alone. A separate "--code" takes
  // the next argument whatever it is, so the "--headless" after it has no effect. The later of two
  // mode switches wins, and unknown arguments are skipped.
  struct Case {
    std::vector<std::string> args;
    std::string code;
    bool headless;
    std::string secret;
    std::string mode;
  } cases[] = {
      {{}, "", false, "", "app"},
      {{"--code", "123456"}, "123456", false, "", "app"},
      {{"--code", "12345"}, "", false, "", "app"},         // five digits
      {{"--code", "１２３４５６"}, "", false, "", "app"},  // full-width digits
      {{"--code", "--headless"}, "", false, "", "app"},    // consumed as the value
      {{"--code=654321", "--headless"}, "654321", true, "", "app"},
      {{"--code=654321", "--code=abc"}, "", false, "", "app"},     // later invalid empties
      {{"--code=654321", "--code="}, "654321", false, "", "app"},  // empty value ignored
      {{"--code=654321", "--code"}, "654321", false, "", "app"},   // trailing: no change
      {{"--CODE", "123456"}, "", false, "", "app"},                // case-sensitive
      {{"--desk-secret", kSecret}, "", false, kSecret, "app"},
      {{"--desk-secret=" + std::string(64, 'A')}, "", false, "", "app"},  // uppercase rejected
      {{"--desk-secret=" + kSecret, "--desk-secret"}, "", false, kSecret, "app"},
      {{"--desk-agent"}, "", false, "", "desk-agent"},
      {{"--desk-agent", "--desk-service"}, "", false, "", "desk-service"},
      {{"unknown", "--headless"}, "", true, "", "app"},
  };
  for (const auto& c : cases) {
    // The arguments joined by spaces identify the failing row; for the row without arguments the
    // label is empty.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    startupOptions o = parseStartupArgs(c.args);
    EXPECT_EQ(o.code, c.code) << label;
    EXPECT_EQ(o.headless, c.headless) << label;
    EXPECT_EQ(o.deskSecret, c.secret) << label;
    EXPECT_EQ(o.mode, c.mode) << label;
  }
}

TEST(StartupArgs, Flags) {
  // All five flags are given at once, so this also shows that none of them cancels another or
  // turns on headless.
  startupOptions o = parseStartupArgs({"--resume", "--elevated", "--gate-reboot-resume",
                                       "--gate-secure-desktop", "--service-managed"});
  EXPECT_TRUE(o.resume);
  EXPECT_TRUE(o.elevatedHandoff);
  EXPECT_TRUE(o.gateRebootResume);
  EXPECT_TRUE(o.gateSecureDesktop);
  EXPECT_TRUE(o.serviceManaged);
  EXPECT_FALSE(o.headless);
}

TEST(FeatureEnabled, Values) {
  // Case and surrounding whitespace, tabs and newlines included, do not matter.
  for (const char* on : {"1", "on", "YES", " true ", "\tOn\n"}) {
    EXPECT_TRUE(featureEnabled(envOf({{"X", on}}), "X")) << on;
  }
  // Anything outside the accepted words counts as off, even ones that look positive such as "y" or
  // "enabled".
  for (const char* off : {"", "0", "off", "no", "enabled", "y", "2"}) {
    EXPECT_FALSE(featureEnabled(envOf({{"X", off}}), "X")) << off;
  }
  // An unset variable is off too, like an empty one.
  EXPECT_FALSE(featureEnabled(envOf({}), "X"));
}

TEST(Endpoints, Resolve) {
  const std::string prod = build::kProductionHost, staging = build::kStagingHost;
  std::string prodUpper = prod;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : prodUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    // Unset and blank both select staging. Surrounding spaces are trimmed before the host is
    // compared, but its case counts: the production host in upper case becomes "custom" and keeps
    // its spelling in the URLs.
    std::optional<std::string> relayHost;
    std::string host, env, tag;
  } cases[] = {
      {std::nullopt, staging, "staging", "STAGING"},
      {"   ", staging, "staging", "STAGING"},
      {prod, prod, "production", ""},
      {" " + prod + " ", prod, "production", ""},
      {prodUpper, prodUpper, "custom", "CUSTOM"},
      {"127.0.0.1:8443", "127.0.0.1:8443", "custom", "CUSTOM"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // An unset variable has to be absent from the map; an empty string would be a different input.
    if (c.relayHost) vars["SORVEL_RELAY_HOST"] = *c.relayHost;
    Endpoints ep = Resolve(envOf(vars));
    EXPECT_EQ(ep.Host, c.host);
    EXPECT_EQ(ep.Env, c.env);
    EXPECT_EQ(ep.Tag(), c.tag);
    EXPECT_EQ(ep.IsProduction(), c.env == "production");
    EXPECT_EQ(ep.RC, "wss://" + c.host + "/ws/rc/");
    EXPECT_EQ(ep.FT, "wss://" + c.host + "/ws/ft/");
    EXPECT_EQ(ep.VerCheck, "https://" + c.host + "/ver/check/");
    // Err() returns a result that tests true when there is no error.
    EXPECT_TRUE(ep.Err());
  }
  Endpoints blocked;
  // Set by hand, not through Resolve, to reach the blocked state. Err() now tests false and
  // carries the message, while Tag() still names the isolated setup.
  blocked.blocked = true;
  blocked.isolated = true;
  ASSERT_FALSE(blocked.Err());
  EXPECT_EQ(blocked.Err().error().message(), "ISOLATED_DEV_ENDPOINT_REJECTED");
  EXPECT_EQ(blocked.Tag(), "ISOLATED_DEV");
}

TEST(Switches, StaleFrameThreshold) {
  // A missing ms means the guard is off. Text that is not a whole number falls back to 3000, so
  // "12ms" is not read as 12, whereas zero, a negative number and "off" disable the guard.
  struct Case {
    std::optional<std::string> value;
    std::optional<int> ms;
    std::string line;
  } cases[] = {
      {std::nullopt, 3000, "stale frame guard enabled: SORVEL_STALE_FRAME_MS=3000"},
      {"abc", 3000, "stale frame guard enabled: SORVEL_STALE_FRAME_MS=3000"},
      {"12ms", 3000, "stale frame guard enabled: SORVEL_STALE_FRAME_MS=3000"},
      {" 250 ", 250, "stale frame guard enabled: SORVEL_STALE_FRAME_MS=250"},
      {"OFF", std::nullopt, "stale frame guard disabled: SORVEL_STALE_FRAME_MS=0/off"},
      {"0", std::nullopt, "stale frame guard disabled: SORVEL_STALE_FRAME_MS=0/off"},
      {"-5", std::nullopt, "stale frame guard disabled: SORVEL_STALE_FRAME_MS=0/off"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["SORVEL_STALE_FRAME_MS"] = *c.value;
    Lines lines;
    auto got = readStaleFrameThreshold(envOf(vars), lines);
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.value.value_or("<unset>");
    // With the guard off there is no value to read, and the line below is then the only thing left
    // to compare.
    if (got) {
      EXPECT_EQ(got->count(), *c.ms);
    }
    EXPECT_EQ(lines, Lines{c.line});
  }
}

TEST(Switches, ForceCodecIsExactAndCaseSensitive) {
  // Values are compared without trimming or case folding, so "H264" and " jpeg" are refused. The
  // warning quotes the value as it was given, which keeps a leading space visible. An empty value
  // is not an error and prints nothing.
  struct Case {
    std::string value, want;
    Lines lines;
  } cases[] = {
      {"", "", {}},
      {"h264", "h264", {"SORVEL_FORCE_CODEC=h264 が指定されています"}},
      {"tilebatch", "tilebatch", {"SORVEL_FORCE_CODEC=tilebatch が指定されています"}},
      {"H264", "", {"SORVEL_FORCE_CODEC の値が不正なため無視します: \"H264\""}},
      {" jpeg", "", {"SORVEL_FORCE_CODEC の値が不正なため無視します: \" jpeg\""}},
  };
  for (const auto& c : cases) {
    Lines lines;
    EXPECT_EQ(readForceCodec(envOf({{"SORVEL_FORCE_CODEC", c.value}}), lines), c.want);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(Switches, LinesAndValues) {
  Lines lines;
  // This switch accepts the loose spellings of featureEnabled, and its line shows =1 whatever the
  // spelling was.
  EXPECT_TRUE(readWebRTC(envOf({{"SORVEL_WEBRTC", "  Yes "}}), lines));
  EXPECT_EQ(lines, (Lines{"SORVEL_WEBRTC=1: WebRTC 送信 PoC を有効化（既存 WS 経路と併走）"}));

  lines.clear();
  // Anything but "1" is off here, even "true", and adds no line: the comparison below finds just
  // the line of the verify switch.
  EXPECT_FALSE(readQvideoSend(envOf({{"SORVEL_QVIDEO_SEND", "true"}}), lines));  // exactly "1"
  EXPECT_TRUE(readQvideoVerify(envOf({{"SORVEL_QVIDEO_VERIFY", "1"}}), lines));
  EXPECT_EQ(
      lines,
      (Lines{"SORVEL_QVIDEO_VERIFY: qvideo 検証搬送 tee enabled（pre-active・録画/audit 不変）"}));
  lines.clear();
  EXPECT_TRUE(readQvideoSend(envOf({{"SORVEL_QVIDEO_SEND", "1"}}), lines));
  EXPECT_EQ(lines, (Lines{"SORVEL_QVIDEO_SEND: qvideo-stream 送出対応を HelloAck bit1 "
                          "で申告（申告のみ・切替未実装）"}));

  lines.clear();
  // Both reads share one list, so the size of 1 shows that just one of them printed a line.
  EXPECT_EQ(readVerboseMetrics(envOf({{"SORVEL_VERBOSE_METRICS", " 2"}}), lines), 0);
  EXPECT_EQ(readVerboseMetrics(envOf({{"SORVEL_VERBOSE_METRICS", "3"}}), lines), 3);
  EXPECT_EQ(lines.size(), 1u);

  lines.clear();
  // An unknown word leaves the switch off with a warning, while a recognised "off" is silent.
  // Turning it on prints one line.
  EXPECT_FALSE(readPreventSleep(envOf({{"SORVEL_PREVENT_SLEEP", "maybe"}}), lines));
  EXPECT_EQ(lines, Lines{"SORVEL_PREVENT_SLEEP の値が不正なため無視します: \"maybe\""});
  lines.clear();
  EXPECT_FALSE(readPreventSleep(envOf({{"SORVEL_PREVENT_SLEEP", " OFF "}}), lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(readPreventSleep(envOf({{"SORVEL_PREVENT_SLEEP", "On"}}), lines));
  EXPECT_EQ(lines.size(), 1u);

  // Negotiation is on by default, and an unknown word keeps it on; it takes a recognised "off" to
  // disable it. This is the opposite of the prevent-sleep switch.
  EXPECT_TRUE(h264NegotiateEnabled(envOf({})));
  EXPECT_TRUE(h264NegotiateEnabled(envOf({{"SORVEL_ENABLE_H264_NEGOTIATE", "maybe"}})));
  EXPECT_FALSE(h264NegotiateEnabled(envOf({{"SORVEL_ENABLE_H264_NEGOTIATE", " Off "}})));

  EXPECT_TRUE(readInputSnapshot(envOf({{"SORVEL_SCK_INPUT_SNAPSHOT", "1"}})));
  EXPECT_FALSE(readInputSnapshot(envOf({{"SORVEL_SCK_INPUT_SNAPSHOT", "on"}})));
}

TEST(Switches, RecordingNeedsAllThree) {
  Lines lines;
  // The operator key is missing, so recording stays off and a line names all three variables
  // instead of failing silently.
  auto r = readRecordingSwitches(
      envOf({{"SORVEL_NOTARY_URL", " https://n.example "}, {"SORVEL_NOTARY_ORG", "org"}}), lines);
  EXPECT_FALSE(r.on);
  EXPECT_EQ(lines, (Lines{"recording: SORVEL_NOTARY_URL, SORVEL_NOTARY_ORG, "
                          "SORVEL_NOTARY_OPERATOR_PK は 3 つ同時に設定する（録画の有効化条件）"}));
  lines.clear();
  r = readRecordingSwitches(envOf({{"SORVEL_NOTARY_URL", "https://n.example"},
                                   {"SORVEL_NOTARY_ORG", "org"},
                                   {"SORVEL_NOTARY_OPERATOR_PK", "ab"},
                                   {"SORVEL_RECORDING_DIR", " /tmp/rec "}}),
                            lines);
  // With all three set, recording is on and no line is printed. The directory comes back without
  // its surrounding spaces.
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.dir, "/tmp/rec");
  EXPECT_EQ(r.notaryURL, "https://n.example");
  EXPECT_TRUE(lines.empty());
}

// The feature switches print their start-up line when on, and nothing when off.
TEST(Switches, FeatureSwitchesPrintTheirLine) {
  using Reader = std::function<void(const Lookup&, Lines&)>;
  // Each reader is wrapped to drop its return value, so that one loop can run them all; the values
  // themselves are checked in other tests.
  struct {
    const char* name;
    Reader read;
    std::map<std::string, std::string> on;
    Lines lines;
  } cases[] = {
      {"webrtc",
       [](const Lookup& e, Lines& l) { readWebRTC(e, l); },
       {{"SORVEL_WEBRTC", "1"}},
       {"SORVEL_WEBRTC=1: WebRTC 送信 PoC を有効化（既存 WS 経路と併走）"}},
      {"qvideo verify",
       [](const Lookup& e, Lines& l) { readQvideoVerify(e, l); },
       {{"SORVEL_QVIDEO_VERIFY", "1"}},
       {"SORVEL_QVIDEO_VERIFY: qvideo 検証搬送 tee enabled（pre-active・録画/audit 不変）"}},
      {"qvideo send",
       [](const Lookup& e, Lines& l) { readQvideoSend(e, l); },
       {{"SORVEL_QVIDEO_SEND", "1"}},
       {"SORVEL_QVIDEO_SEND: qvideo-stream 送出対応を HelloAck bit1 "
        "で申告（申告のみ・切替未実装）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    c.read(envOf(c.on), lines);
    EXPECT_EQ(lines, c.lines);
    lines.clear();
    // The second read, with nothing set, catches a reader that prints its line even when the
    // switch is off.
    c.read(envOf({}), lines);
    EXPECT_TRUE(lines.empty());
  }
}

}  // namespace
}  // namespace sd
