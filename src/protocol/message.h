#pragma once
// The control channel's message envelope: the inbound record every text message is decoded
// into, the writer for outbound JSON messages, and the server error table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "protocol/ws_conn.h"

namespace sd {

// One control message. Members are empty/zero when absent; the optional ones tell absent
// from zero or false. Raw members keep the JSON value as compact text.
struct Message {
  std::string type;
  std::string code;
  std::string id;
  int64_t num = 0;
  std::string connectionAttemptId;             // "connection_attempt_id"
  std::string resumeToken;                     // "resume_token"
  bool resumeCapable = false;                  // "resume_capable"
  int64_t rebootWindowMs = 0;                  // "reboot_window_ms"
  std::optional<std::string> qualityConfig;    // "quality_config", raw JSON
  std::optional<std::string> relayAssignment;  // "relay_assignment", raw JSON
  std::optional<bool> quit;
  std::optional<bool> heartbeat;
  std::optional<double> ping;
  std::vector<int64_t> monitor;
  int64_t quality = 0;
  int64_t numberOfMonitors = 0;  // "number_of_monitors"
  std::optional<bool> communication;
  std::optional<int64_t> changeMonitor;  // "change_monitor"
  std::string cmd;
  std::vector<std::string> codecs;
  std::string probe;
  std::string reason;
  std::optional<int64_t> x, y;
  std::string coordSpace;  // "coord_space"
  std::optional<double> nx, ny;
  std::optional<int64_t> button;
  std::string key;
  std::optional<double> delta;
  std::string text;
  std::optional<bool> pressed;
  std::string action;
  std::string sdp;
};

// Limits an inbound message is held to before any value is built: how deep arrays and
// objects nest, how many values (member names included) one message may hold, and how many
// entries a list member may have.
inline constexpr int kMaxJSONDepth = 64;
inline constexpr size_t kMaxJSONValues = 100000;
inline constexpr size_t kMaxListEntries = 64;

// Decodes one inbound text message. Unknown members are ignored, JSON null counts as
// absent; malformed JSON, a non-object, a member of the wrong JSON type, nesting deeper
// than kMaxJSONDepth, more than kMaxJSONValues values or a list member with more than
// kMaxListEntries entries is an error.
Result<Message> decodeMessage(std::string_view text);

// True when no array or object in `text` nests deeper than `maxDepth` (a lone scalar nests
// 0 deep, [] 1). One linear scan that skips strings, escapes included; text that is not
// JSON is scanned the same way, so a false answer is only about its brackets.
bool checkJSONDepth(std::string_view text, int maxDepth);

// The depth and value limits above as one check, with an error that says which one failed.
// Cheap, done before parsing so that a hostile message cannot build a deep or huge tree.
Status checkJSONLimits(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings is replaced instead of failing.
std::string encodeJSON(const nlohmann::json& v);
std::string encodeJSON(const nlohmann::ordered_json& v);

// Encodes `value` and writes it as one text message.
Status writeJSONMessage(const ContextPtr& ctx, WSConn& conn, const nlohmann::json& value);
Status writeJSONMessage(const ContextPtr& ctx, WSConn& conn, const nlohmann::ordered_json& value);

// The join message: "type", "code", then with the reboot-resume gate "resume_token" (when
// known) and "resume_capable".
nlohmann::ordered_json joinMessage(const std::string& code, bool resumeGateOn,
                                   const std::string& resumeToken);

// {"number_of_monitors":N,"type":"Response"}
nlohmann::json monitorCountMessage(int n);
// {"quit":true,"type":"Response"}
nlohmann::json quitMessage();

// The page's error key for a server error code.
std::string errorKeyFor(int64_t num);

}  // namespace sd
