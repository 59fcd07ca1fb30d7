// decodeMessage on arbitrary text: it never crashes or throws, a refusal carries a message,
// a decoded message written back as JSON decodes to the same record, and the depth scan
// that runs before the parser agrees with the parser on every text it takes.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "protocol/message.h"

namespace {

using nlohmann::json;

// The members of `m` as the server would have written them; optional members only when
// present. A non-finite number (JSON has none, but the parser turns 1e999 into one) is left
// out; sameNumber does not compare it.
json encodeMessage(const sd::Message& m) {
  json j = json::object();
  auto str = [&](const char* k, const std::string& v) { j[k] = v; };
  auto optNum = [&](const char* k, const std::optional<double>& v) {
    if (!v) return;
    if (std::isfinite(*v)) j[k] = *v;
  };
  auto optInt = [&](const char* k, const std::optional<int64_t>& v) {
    if (v) j[k] = *v;
  };
  auto optBool = [&](const char* k, const std::optional<bool>& v) {
    if (v) j[k] = *v;
  };
  auto raw = [&](const char* k, const std::optional<std::string>& v) {
    if (v) j[k] = json::parse(*v);
  };
  str("type", m.type);
  str("code", m.code);
  str("id", m.id);
  j["num"] = m.num;
  str("connection_attempt_id", m.connectionAttemptId);
  str("resume_token", m.resumeToken);
  j["resume_capable"] = m.resumeCapable;
  j["reboot_window_ms"] = m.rebootWindowMs;
  raw("quality_config", m.qualityConfig);
  raw("relay_assignment", m.relayAssignment);
  optBool("quit", m.quit);
  optBool("heartbeat", m.heartbeat);
  optNum("ping", m.ping);
  j["monitor"] = m.monitor;
  j["quality"] = m.quality;
  j["number_of_monitors"] = m.numberOfMonitors;
  optBool("communication", m.communication);
  optInt("change_monitor", m.changeMonitor);
  str("cmd", m.cmd);
  j["codecs"] = m.codecs;
  str("probe", m.probe);
  str("reason", m.reason);
  optInt("x", m.x);
  optInt("y", m.y);
  str("coord_space", m.coordSpace);
  optNum("nx", m.nx);
  optNum("ny", m.ny);
  optInt("button", m.button);
  str("key", m.key);
  optNum("delta", m.delta);
  str("text", m.text);
  optBool("pressed", m.pressed);
  str("action", m.action);
  str("sdp", m.sdp);
  return j;
}

bool sameNumber(const std::optional<double>& a, const std::optional<double>& b) {
  if (a && !std::isfinite(*a)) return true;  // not carried by the re-encoding
  return a == b;
}

bool sameMessage(const sd::Message& a, const sd::Message& b) {
  return a.type == b.type && a.code == b.code && a.id == b.id && a.num == b.num &&
         a.connectionAttemptId == b.connectionAttemptId && a.resumeToken == b.resumeToken &&
         a.resumeCapable == b.resumeCapable && a.rebootWindowMs == b.rebootWindowMs &&
         a.qualityConfig == b.qualityConfig && a.relayAssignment == b.relayAssignment &&
         a.quit == b.quit && a.heartbeat == b.heartbeat && sameNumber(a.ping, b.ping) &&
         a.monitor == b.monitor && a.quality == b.quality &&
         a.numberOfMonitors == b.numberOfMonitors && a.communication == b.communication &&
         a.changeMonitor == b.changeMonitor && a.cmd == b.cmd && a.codecs == b.codecs &&
         a.probe == b.probe && a.reason == b.reason && a.x == b.x && a.y == b.y &&
         a.coordSpace == b.coordSpace && sameNumber(a.nx, b.nx) && sameNumber(a.ny, b.ny) &&
         a.button == b.button && a.key == b.key && sameNumber(a.delta, b.delta) &&
         a.text == b.text && a.pressed == b.pressed && a.action == b.action && a.sdp == b.sdp;
}

void checkRaw(const std::optional<std::string>& raw, const char* name) {
  if (!raw) return;
  // Raw members are compact JSON text: parsing and writing them again changes nothing.
  json v;
  try {
    v = json::parse(*raw);
  } catch (const json::exception& e) {
    SD_CHECK(false, "a raw member is JSON text", std::string(name) + ": " + e.what());
  }
  SD_CHECK(sd::encodeJSON(v) == *raw, "a raw member is compact JSON", name);
}

// How deep arrays and objects nest in a parsed value: 0 for a scalar, 1 for [] or {}.
int treeDepth(const json& v) {
  if (!v.is_structured()) return 0;
  int inner = 0;
  for (const auto& child : v) inner = std::max(inner, treeDepth(child));
  return inner + 1;
}

// The scan that guards the parser sees the same depth as the parser itself, on every text
// the parser takes.
void crossCheckDepth(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return;
  const int depth = treeDepth(v);
  SD_CHECK(sd::checkJSONDepth(text, depth), "the scan allows the parsed depth",
           std::to_string(depth));
  if (depth > 0) {
    SD_CHECK(!sd::checkJSONDepth(text, depth - 1), "the scan refuses one level less",
             std::to_string(depth));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  crossCheckDepth(text);
  auto r = sd::decodeMessage(text);
  if (!r) {
    SD_CHECK(!r.error().message().empty(), "a refused message has an error text");
    return 0;
  }

  SD_CHECK(sd::checkJSONDepth(text, sd::kMaxJSONDepth),
           "a decoded message nests no deeper than kMaxJSONDepth");
  const sd::Message& m = *r;
  SD_CHECK(sd::fuzz::validUtf8(m.type) && sd::fuzz::validUtf8(m.text) &&
               sd::fuzz::validUtf8(m.key) && sd::fuzz::validUtf8(m.cmd),
           "decoded strings are valid UTF-8");
  checkRaw(m.qualityConfig, "quality_config");
  checkRaw(m.relayAssignment, "relay_assignment");

  std::string again = sd::encodeJSON(encodeMessage(m));
  auto r2 = sd::decodeMessage(again);
  SD_CHECK(r2.has_value(), "a decoded message written back decodes again",
           r2 ? std::string() : r2.error().message() + " in " + sd::fuzz::printable(again));
  SD_CHECK(sameMessage(m, *r2), "a decoded message written back decodes to the same record",
           sd::fuzz::printable(again));
  return 0;
}
