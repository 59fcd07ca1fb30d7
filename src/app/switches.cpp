/*
 * Reads the environment switches one by one, each from the Lookup it is given and without
 * remembering the result, so a second call reads again and appends its lines again. Most on/off
 * switches go through featureEnabled, which accepts several spellings; a few demand the exact text
 * "1". Bad input never stops the start: a reader falls back to its default, in some cases with a
 * line that says so. Printing the collected lines is left to the caller.
 */
#include "app/switches.h"

#include <charconv>

#include <fmt/format.h>

#include "app/startup.h"
#include "base/log_format.h"

namespace sd {
namespace {

// Stricter than featureEnabled: the value is neither trimmed nor lower-cased, so "on", "true" and
// " 1" all count as off.
bool exactlyOne(const Lookup& env, std::string_view name) {
  return lookupValue(env, name) == "1";
}

}  // namespace

bool readCaptureCursor(const Lookup& env, Lines& out) {
  if (!featureEnabled(env, "SORVEL_CAPTURE_CURSOR")) return false;
  out.push_back("SORVEL_CAPTURE_CURSOR: embedded cursor mode enabled (macOS)");
  return true;
}

bool readQvideoVerify(const Lookup& env, Lines& out) {
  if (!exactlyOne(env, "SORVEL_QVIDEO_VERIFY")) return false;
  out.push_back("SORVEL_QVIDEO_VERIFY: qvideo 検証搬送 tee enabled（pre-active・録画/audit 不変）");
  return true;
}

bool readQvideoSend(const Lookup& env, Lines& out) {
  if (!exactlyOne(env, "SORVEL_QVIDEO_SEND")) return false;
  out.push_back(
      "SORVEL_QVIDEO_SEND: qvideo-stream 送出対応を HelloAck bit1 "
      "で申告（申告のみ・切替未実装）");
  return true;
}

bool readWebRTC(const Lookup& env, Lines& out) {
  if (!featureEnabled(env, "SORVEL_WEBRTC")) return false;
  out.push_back("SORVEL_WEBRTC=1: WebRTC 送信 PoC を有効化（既存 WS 経路と併走）");
  return true;
}

std::string readForceCodec(const Lookup& env, Lines& out) {
  // Compared as it stands, without trimming or lowering: "H264" is reported as invalid and
  // ignored. Empty means that no codec is forced.
  std::string v = lookupValue(env, "SORVEL_FORCE_CODEC");
  if (v.empty()) return {};
  if (v == "h264" || v == "jpeg" || v == "tilebatch") {
    out.push_back(fmt::format("SORVEL_FORCE_CODEC={} が指定されています", v));
    return v;
  }
  // The rejected text is quoted, which makes stray blanks visible in the log.
  out.push_back(fmt::format("SORVEL_FORCE_CODEC の値が不正なため無視します: {}", goQuote(v)));
  return {};
}

bool h264NegotiateEnabled(const Lookup& env) {
  std::string v = toLowerAscii(trimSpace(lookupValue(env, "SORVEL_ENABLE_H264_NEGOTIATE")));
  // The default is the reverse of the other switches: an empty or mistyped value leaves
  // negotiation on, and only these four words turn it off.
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

int readVerboseMetrics(const Lookup& env, Lines& out) {
  std::string v = lookupValue(env, "SORVEL_VERBOSE_METRICS");
  if (v == "2") {
    out.push_back("SORVEL_VERBOSE_METRICS=2: Telemetry を NDJSON で stderr 出力");
    return 2;
  }
  if (v == "3") {
    out.push_back(
        "SORVEL_VERBOSE_METRICS=3: Telemetry snapshot + per-event 生トレースを NDJSON で stderr "
        "出力");
    return 3;
  }
  // Everything else, "1" included, means 0 and prints nothing.
  return 0;
}

std::optional<std::chrono::milliseconds> readStaleFrameThreshold(const Lookup& env, Lines& out) {
  std::string v = trimSpace(lookupValue(env, "SORVEL_STALE_FRAME_MS"));
  // The default limit in milliseconds, kept when the variable is empty or does not parse.
  int64_t ms = 3000;
  bool off = toLowerAscii(v) == "off";
  if (!off && !v.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be one number that fits. "5s" stops at the 's' and "+5" does not parse
    // at all, so both keep 3000; "250" gives 250.
    if (ec == std::errc() && end == v.data() + v.size()) {
      // Zero and negative numbers switch the guard off, just like "off".
      if (n <= 0) {
        off = true;
      } else {
        ms = n;
      }
    }
  }
  if (off) {
    out.push_back("stale frame guard disabled: SORVEL_STALE_FRAME_MS=0/off");
    return std::nullopt;
  }
  out.push_back(fmt::format("stale frame guard enabled: SORVEL_STALE_FRAME_MS={}", ms));
  return std::chrono::milliseconds(ms);
}

bool readInputSnapshot(const Lookup& env) {
  // The one on/off reader besides h264NegotiateEnabled that takes no Lines, so turning it on
  // leaves no trace in the console.
  return exactlyOne(env, "SORVEL_SCK_INPUT_SNAPSHOT");
}

bool readPreventSleep(const Lookup& env, Lines& out) {
  // The untouched text is kept for the message below, while the comparison uses the trimmed,
  // lower-cased copy.
  std::string raw = lookupValue(env, "SORVEL_PREVENT_SLEEP");
  std::string v = toLowerAscii(trimSpace(raw));
  if (v == "1" || v == "on" || v == "yes" || v == "true") {
    out.push_back(
        "SORVEL_PREVENT_SLEEP=1: active session 中の idle sleep "
        "抑止を有効化（idle のみ・蓋閉じ/手動/低電池 sleep は対象外）");
    return true;
  }
  // Empty and the four off words are silent; something like "2" is reported and still counts as
  // off.
  if (!(v.empty() || v == "0" || v == "no" || v == "off" || v == "false")) {
    out.push_back(fmt::format("SORVEL_PREVENT_SLEEP の値が不正なため無視します: {}", goQuote(raw)));
  }
  return false;
}

bool readSecureDesktop(const Lookup& env, Lines& out) {
  if (!featureEnabled(env, "SORVEL_SECURE_DESKTOP")) return false;
  out.push_back(
      "SORVEL_SECURE_DESKTOP=1: セキュアデスクトップ対応を有効化（実験的・merge blocker "
      "未解消。実機検証専用）");
  return true;
}

bool readRebootResume(const Lookup& env, Lines& out) {
  if (!featureEnabled(env, "SORVEL_REBOOT_RESUME")) return false;
  out.push_back(
      "SORVEL_REBOOT_RESUME=1: 再起動後の再接続を有効化（実験的・server 側 resume token "
      "契約が前提。実機検証専用）");
  return true;
}

bool readDiagNumberProto(const Lookup& env, Lines& out) {
  if (!featureEnabled(env, "SORVEL_DIAG_NUMBER_PROTO")) return false;
  out.push_back(
      "SORVEL_DIAG_NUMBER_PROTO=1: 診断の番号の画面の試作を有効化（見本の番号・通信なし）");
  return true;
}

RecordingSwitches readRecordingSwitches(const Lookup& env, Lines& out) {
  RecordingSwitches r;
  r.notaryURL = trimSpace(lookupValue(env, "SORVEL_NOTARY_URL"));
  r.org = trimSpace(lookupValue(env, "SORVEL_NOTARY_ORG"));
  r.operatorPK = trimSpace(lookupValue(env, "SORVEL_NOTARY_OPERATOR_PK"));
  // Each non-empty text adds 1, so the sum tells all three (3) from a partial setting (1 or 2) and
  // from none (0).
  int set = !r.notaryURL.empty() + !r.org.empty() + !r.operatorPK.empty();
  if (set == 3) {
    r.on = true;
    r.dir = trimSpace(lookupValue(env, "SORVEL_RECORDING_DIR"));
  } else if (set > 0) {
    // A partial setting is reported but does not enable recording. The texts that were found stay
    // in the result, so callers must go by `on` and not by a non-empty field.
    out.push_back(
        "recording: SORVEL_NOTARY_URL, SORVEL_NOTARY_ORG, SORVEL_NOTARY_OPERATOR_PK は 3 "
        "つ同時に設定する（録画の有効化条件）");
  }
  return r;
}

}  // namespace sd
