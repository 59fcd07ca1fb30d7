/*
 * Turns the server's JSON payload into a qualityConfig, or into the first error found. The text
 * passes a limit check and the parser, then each known member is type-checked and copied. Absent
 * or null members keep the struct's defaults, unknown ones are ignored, and only the version must
 * be present. Values are not checked for range or against each other.
 */
#include "session/quality_config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_format.h"
#include "protocol/message.h"

namespace sd {
namespace {

using json = nlohmann::json;

// Leaves dst untouched when the member is absent or null. A number written as 5.0 is refused,
// because the parser stores it as floating point.
Status getInt(const json& o, const char* name, int64_t& dst) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return {};
  if (it->is_number_integer() || it->is_number_unsigned()) {
    // Values above INT64_MAX are held as unsigned and would turn negative in the int64_t:
    // 9223372036854775808 is refused here, 9223372036854775807 passes.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return fail(fmt::format("number overflows {}", name));
    }
    dst = it->get<int64_t>();
    return {};
  }
  return fail(fmt::format("{} is not an integer", name));
}

// Integers are accepted too, so 1 is read as 1.0.
Status getFloat(const json& o, const char* name, double& dst) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_number()) return fail(fmt::format("{} is not a number", name));
  dst = it->get<double>();
  return {};
}

}  // namespace

Result<qualityConfig> parseQualityConfig(std::string_view raw) {
  if (raw.empty()) return fail("empty payload");
  // Comes before json::parse, so a payload over the limits is refused before a tree is built from
  // it.
  if (auto st = checkJSONLimits(raw); !st) return fail(Error::wrap("decode", st.error()));
  json j;
  try {
    j = json::parse(raw);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Cuts the library's "[json.exception.parse_error.101] " style prefix; close + 2 skips the
    // bracket and the space.
    if (auto close = what.find("] "); what.starts_with("[json.") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return fail(Error::wrap("decode", Error(cutText(what, kLogTextLimit))));
  }
  qualityConfig c;
  // A bare null counts as an empty object and so fails below for its missing version.
  if (j.is_null()) j = json::object();
  if (!j.is_object()) return fail("decode: quality_config is not a JSON object");
  // The initialisers run in list order and all finish before the loop looks at them, so with
  // several bad members the one listed first is reported.
  Status steps[] = {
      [&]() -> Status {
        auto it = j.find("quality_config_version");
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string()) return fail("quality_config_version is not a string");
        c.qualityConfigVersion = it->get<std::string>();
        return {};
      }(),
      getInt(j, "window_seconds", c.windowSeconds),
      getInt(j, "update_interval_seconds", c.updateIntervalSeconds),
      getInt(j, "degrade_rtt_p95_ms", c.degradeRttP95Ms),
      getFloat(j, "degrade_loss_ratio", c.degradeLossRatio),
      getInt(j, "degrade_sustain_seconds", c.degradeSustainSeconds),
      getInt(j, "keepalive_stall_count", c.keepaliveStallCount),
      getInt(j, "recover_rtt_p95_ms", c.recoverRttP95Ms),
      getFloat(j, "recover_loss_ratio", c.recoverLossRatio),
      getInt(j, "recover_sustain_seconds", c.recoverSustainSeconds),
      getInt(j, "cooldown_base_seconds", c.cooldownBaseSeconds),
      getInt(j, "cooldown_max_seconds", c.cooldownMaxSeconds),
      getInt(j, "sticky_floor_max_age_seconds", c.stickyFloorMaxAgeSeconds),
      [&]() -> Status {
        auto it = j.find("auto_degrade_enabled");
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_boolean()) return fail("auto_degrade_enabled is not a bool");
        c.autoDegradeEnabled = it->get<bool>();
        return {};
      }(),
  };
  for (auto& st : steps) {
    if (!st) return fail(Error::wrap("decode", st.error()));
  }
  if (c.qualityConfigVersion.empty()) return fail("missing quality_config_version");
  return c;
}

}  // namespace sd
