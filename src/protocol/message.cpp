/*
 * Decodes JSON text into a Message, and builds and sends outgoing JSON. decodeMessage first scans
 * the raw text, so that nesting and value count are bounded before the parser builds anything, and
 * then copies members by name through a reader. Absent members keep their defaults, while one
 * member of the wrong type fails the whole message. Outgoing values pass through encodeJSON, and
 * writeJSONMessage turns an encoding exception into a Status before anything is written.
 */
#include "protocol/message.h"

#include <limits>

#include <fmt/format.h>

#include "base/log_format.h"

namespace sd {
namespace {

using json = nlohmann::json;

const char* jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::binary:
      return "binary";
    case json::value_t::discarded:
      return "discarded";
    default:
      return "number";
  }
}

Error typeError(const json& v, std::string_view name, std::string_view want) {
  return Error(
      fmt::format("cannot decode {} into member \"{}\" of type {}", jsonTypeName(v), name, want));
}

// The unsigned test must come first, because is_number_integer is also true for unsigned values
// and would skip the range check. 9223372036854775807 passes and 9223372036854775808 fails. A
// number written as 1.0 is parsed as a float and is refused even though its value is whole.
Result<int64_t> asInt(const json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(fmt::format("number {} overflows member \"{}\"", u, name));
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    return fail(fmt::format("number {} is not an integer (member \"{}\")", v.dump(), name));
  }
  return fail(typeError(v, name, "integer"));
}

// The client keeps no list member longer than kMaxListEntries.
Status listSize(const json& v, std::string_view name) {
  if (v.size() <= kMaxListEntries) return {};
  return fail(
      fmt::format("member \"{}\" has {} entries, more than {}", name, v.size(), kMaxListEntries));
}

// Reads members of one object, failing on the first wrong type.
class reader {
 public:
  explicit reader(const json& obj) : obj_(obj) {}

  // Treats an explicit null like an absent member, so the getters built on it leave dst untouched
  // and succeed. The pointer refers into obj_ and is valid only as long as that object is.
  const json* find(std::string_view name) const {
    auto it = obj_.find(name);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Status str(std::string_view name, std::string& dst) const {
    const json* v = find(name);
    if (!v) return {};
    if (!v->is_string()) return fail(typeError(*v, name, "string"));
    dst = v->get<std::string>();
    return {};
  }
  Status integer(std::string_view name, int64_t& dst) const {
    const json* v = find(name);
    if (!v) return {};
    auto r = asInt(*v, name);
    if (!r) return fail(r.error());
    dst = *r;
    return {};
  }
  Status optInteger(std::string_view name, std::optional<int64_t>& dst) const {
    int64_t tmp = 0;
    // integer also succeeds for an absent member, so without this test dst would be set to 0
    // instead of staying empty.
    if (!find(name)) return {};
    if (auto st = integer(name, tmp); !st) return st;
    dst = tmp;
    return {};
  }
  Status optNumber(std::string_view name, std::optional<double>& dst) const {
    const json* v = find(name);
    if (!v) return {};
    if (!v->is_number()) return fail(typeError(*v, name, "number"));
    dst = v->get<double>();
    return {};
  }
  Status boolean(std::string_view name, bool& dst) const {
    const json* v = find(name);
    if (!v) return {};
    if (!v->is_boolean()) return fail(typeError(*v, name, "bool"));
    dst = v->get<bool>();
    return {};
  }
  Status optBoolean(std::string_view name, std::optional<bool>& dst) const {
    bool tmp = false;
    if (!find(name)) return {};
    if (auto st = boolean(name, tmp); !st) return st;
    dst = tmp;
    return {};
  }
  // Looks the member up directly rather than through find, so an explicit null is kept as the text
  // "null" and only an absent member leaves dst empty.
  Status raw(std::string_view name, std::optional<std::string>& dst) const {
    auto it = obj_.find(name);
    if (it == obj_.end()) return {};
    dst = encodeJSON(*it);
    return {};
  }
  Status intList(std::string_view name, std::vector<int64_t>& dst) const {
    const json* v = find(name);
    if (!v) return {};
    if (!v->is_array()) return fail(typeError(*v, name, "list of integers"));
    // Checked before any element is copied, so an oversized list costs no second allocation.
    if (auto st = listSize(*v, name); !st) return st;
    std::vector<int64_t> out;
    for (const auto& e : *v) {
      // A null element keeps its place as 0, so later positions do not shift: [1,null,3] gives 1,
      // 0, 3.
      if (e.is_null()) {
        out.push_back(0);
        continue;
      }
      auto r = asInt(e, name);
      if (!r) return fail(r.error());
      out.push_back(*r);
    }
    // Assigned only once every element has decoded, so a bad element leaves dst as it was.
    dst = std::move(out);
    return {};
  }
  Status strList(std::string_view name, std::vector<std::string>& dst) const {
    const json* v = find(name);
    if (!v) return {};
    if (!v->is_array()) return fail(typeError(*v, name, "list of strings"));
    if (auto st = listSize(*v, name); !st) return st;
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return fail(typeError(e, name, "list of strings"));
      out.push_back(e.get<std::string>());
    }
    dst = std::move(out);
    return {};
  }

 private:
  // A reference, not a copy: the object must outlive the reader.
  const json& obj_;
};

std::string parseErrorText(const std::exception& e) {
  std::string s = e.what();
  // Drop nlohmann's "[json.exception.parse_error.101] " tag.
  if (s.starts_with("[json.exception.")) {
    if (auto close = s.find("] "); close != std::string::npos) s = s.substr(close + 2);
  }
  // The parser quotes the token it stopped at, which may be most of the message.
  return cutText(s, kLogTextLimit);
}

enum class shapeFault { none, tooDeep, tooManyValues };

// One pass over `text` outside strings. Depth counts open arrays and objects. Values are
// bounded from above without parsing: the top-level value, one more for each [ and { (the
// first element or member name), each , (the next one) and each : (a member's value).
shapeFault scanJSON(std::string_view text, int maxDepth, size_t maxValues) {
  int depth = 0;
  size_t values = 1;
  bool inString = false, escaped = false;
  for (char c : text) {
    // The parser takes a NUL byte for the end of the text (and inside a string for an
    // error): what follows is never parsed, so it is not counted either.
    if (c == '\0') break;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // Tested before the increment, so exactly maxDepth levels are allowed: with a limit of 2,
        // [[ passes and a third [ fails.
        if (depth >= maxDepth) return shapeFault::tooDeep;
        ++depth;
        [[fallthrough]];
      case ',':
      case ':':
        if (++values > maxValues) return shapeFault::tooManyValues;
        break;
      case ']':
      case '}':
        // Stray closers cannot take the depth below zero; rejecting unbalanced text is left to the
        // parser.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return shapeFault::none;
}

}  // namespace

bool checkJSONDepth(std::string_view text, int maxDepth) {
  // The largest size_t as value limit leaves depth as the only thing that can fail.
  return scanJSON(text, maxDepth, std::numeric_limits<size_t>::max()) != shapeFault::tooDeep;
}

Status checkJSONLimits(std::string_view text) {
  switch (scanJSON(text, kMaxJSONDepth, kMaxJSONValues)) {
    case shapeFault::tooDeep:
      return fail(fmt::format("JSON nested deeper than {} levels", kMaxJSONDepth));
    case shapeFault::tooManyValues:
      return fail(fmt::format("JSON holds more than {} values", kMaxJSONValues));
    case shapeFault::none:
      break;
  }
  return {};
}

Result<Message> decodeMessage(std::string_view text) {
  if (auto st = checkJSONLimits(text); !st) return fail(st.error());
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return fail(parseErrorText(e));
  }
  Message m;
  // The bare text null is accepted and gives a Message with its defaults.
  if (j.is_null()) return m;
  if (!j.is_object()) return fail(fmt::format("cannot decode {} into a message", jsonTypeName(j)));
  reader r(j);
  // A braced list is evaluated in order, and each step runs even after an earlier one failed. The
  // loop below returns the first failure in this order, and the partly filled m is dropped.
  Status steps[] = {
      r.str("type", m.type),
      r.str("code", m.code),
      r.str("id", m.id),
      r.integer("num", m.num),
      r.str("connection_attempt_id", m.connectionAttemptId),
      r.str("resume_token", m.resumeToken),
      r.boolean("resume_capable", m.resumeCapable),
      r.integer("reboot_window_ms", m.rebootWindowMs),
      r.raw("quality_config", m.qualityConfig),
      r.raw("relay_assignment", m.relayAssignment),
      r.optBoolean("quit", m.quit),
      r.optBoolean("heartbeat", m.heartbeat),
      r.optNumber("ping", m.ping),
      r.intList("monitor", m.monitor),
      r.integer("quality", m.quality),
      r.integer("number_of_monitors", m.numberOfMonitors),
      r.optBoolean("communication", m.communication),
      r.optInteger("change_monitor", m.changeMonitor),
      r.str("cmd", m.cmd),
      r.strList("codecs", m.codecs),
      r.str("probe", m.probe),
      r.str("reason", m.reason),
      r.optInteger("x", m.x),
      r.optInteger("y", m.y),
      r.str("coord_space", m.coordSpace),
      r.optNumber("nx", m.nx),
      r.optNumber("ny", m.ny),
      r.optInteger("button", m.button),
      r.str("key", m.key),
      r.optNumber("delta", m.delta),
      r.str("text", m.text),
      r.optBoolean("pressed", m.pressed),
      r.str("action", m.action),
      r.str("sdp", m.sdp),
  };
  for (auto& st : steps) {
    if (!st) return fail(st.error());
  }
  return m;
}

std::string encodeJSON(const nlohmann::json& v) {
  // Compact output, with non-ASCII characters left as they are. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encodeJSON(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status writeJSONMessage(const ContextPtr& ctx, WSConn& conn, const nlohmann::json& value) {
  std::string text;
  try {
    text = encodeJSON(value);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return conn.Write(ctx, MessageKind::text, text);
}

Status writeJSONMessage(const ContextPtr& ctx, WSConn& conn, const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = encodeJSON(value);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return conn.Write(ctx, MessageKind::text, text);
}

nlohmann::ordered_json joinMessage(const std::string& code, bool resumeGateOn,
                                   const std::string& resumeToken) {
  // ordered_json writes members in insertion order, so type comes first, then code.
  nlohmann::ordered_json j;
  j["type"] = "Client";
  j["code"] = code;
  if (resumeGateOn) {
    // An empty token is left out, but resume_capable is still sent while the gate is on.
    if (!resumeToken.empty()) j["resume_token"] = resumeToken;
    j["resume_capable"] = true;
  }
  return j;
}

nlohmann::json monitorCountMessage(int n) {
  // Plain json sorts its keys, so for n = 2 the text is
  // {"number_of_monitors":2,"type":"Response"}.
  return nlohmann::json{{"type", "Response"}, {"number_of_monitors", n}};
}

nlohmann::json quitMessage() {
  return nlohmann::json{{"type", "Response"}, {"quit", true}};
}

// Returns a key, not display text. A number without its own case, 0 included, gets the generic
// key.
std::string errorKeyFor(int64_t num) {
  switch (num) {
    case 404:
      return "error.invalidCode";
    case 408:
      return "error.timeout";
    case 409:
      return "error.usedCode";
    case 410:
      return "error.noOperator";
    case 504:
      return "error.expiredCode";
    default:
      return "error.generic";
  }
}

}  // namespace sd
