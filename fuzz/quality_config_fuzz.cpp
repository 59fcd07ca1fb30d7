// parseQualityConfig on arbitrary text, and on the raw member as the message decoder hands
// it on: no crash, a refusal carries a message, an accepted configuration has its version,
// and writing it back gives the same configuration.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "protocol/message.h"
#include "session/quality_config.h"

namespace {

using nlohmann::json;

bool sameConfig(const sd::qualityConfig& a, const sd::qualityConfig& b) {
  return a.qualityConfigVersion == b.qualityConfigVersion && a.windowSeconds == b.windowSeconds &&
         a.updateIntervalSeconds == b.updateIntervalSeconds &&
         a.degradeRttP95Ms == b.degradeRttP95Ms && a.degradeLossRatio == b.degradeLossRatio &&
         a.degradeSustainSeconds == b.degradeSustainSeconds &&
         a.keepaliveStallCount == b.keepaliveStallCount && a.recoverRttP95Ms == b.recoverRttP95Ms &&
         a.recoverLossRatio == b.recoverLossRatio &&
         a.recoverSustainSeconds == b.recoverSustainSeconds &&
         a.cooldownBaseSeconds == b.cooldownBaseSeconds &&
         a.cooldownMaxSeconds == b.cooldownMaxSeconds &&
         a.stickyFloorMaxAgeSeconds == b.stickyFloorMaxAgeSeconds &&
         a.autoDegradeEnabled == b.autoDegradeEnabled;
}

json encodeConfig(const sd::qualityConfig& c) {
  return json{
      {"quality_config_version", c.qualityConfigVersion},
      {"window_seconds", c.windowSeconds},
      {"update_interval_seconds", c.updateIntervalSeconds},
      {"degrade_rtt_p95_ms", c.degradeRttP95Ms},
      {"degrade_loss_ratio", c.degradeLossRatio},
      {"degrade_sustain_seconds", c.degradeSustainSeconds},
      {"keepalive_stall_count", c.keepaliveStallCount},
      {"recover_rtt_p95_ms", c.recoverRttP95Ms},
      {"recover_loss_ratio", c.recoverLossRatio},
      {"recover_sustain_seconds", c.recoverSustainSeconds},
      {"cooldown_base_seconds", c.cooldownBaseSeconds},
      {"cooldown_max_seconds", c.cooldownMaxSeconds},
      {"sticky_floor_max_age_seconds", c.stickyFloorMaxAgeSeconds},
      {"auto_degrade_enabled", c.autoDegradeEnabled},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto c = sd::parseQualityConfig(raw);
  if (!c) {
    SD_CHECK(!c.error().message().empty(), "a refused configuration has an error text");
    return 0;
  }
  SD_CHECK(!c->qualityConfigVersion.empty(), "an accepted configuration has a version");
  SD_CHECK(sd::fuzz::validUtf8(c->qualityConfigVersion), "the version is valid UTF-8");

  // Written back (finite ratios only: JSON has no other), it parses to the same values.
  if (std::isfinite(c->degradeLossRatio) && std::isfinite(c->recoverLossRatio)) {
    std::string again = sd::encodeJSON(encodeConfig(*c));
    auto c2 = sd::parseQualityConfig(again);
    SD_CHECK(c2.has_value(), "a configuration written back parses again",
             sd::fuzz::printable(again));
    SD_CHECK(sameConfig(*c, *c2), "a configuration written back parses to the same values",
             sd::fuzz::printable(again));
  }

  // The path of a "Sys" message: the decoder keeps the member as raw text, and that text
  // parses to the same configuration.
  std::string sys = "{\"type\":\"Sys\",\"quality_config\":" + std::string(raw) + "}";
  auto m = sd::decodeMessage(sys);
  if (m && m->qualityConfig) {
    auto c3 = sd::parseQualityConfig(*m->qualityConfig);
    SD_CHECK(c3.has_value(), "the raw member of a Sys message parses like the text it came from",
             sd::fuzz::printable(*m->qualityConfig));
    // A ratio beyond double range (1e999) reads as infinity, which JSON text cannot carry.
    bool finite = std::isfinite(c->degradeLossRatio) && std::isfinite(c->recoverLossRatio);
    SD_CHECK(!finite || sameConfig(*c, *c3),
             "the raw member of a Sys message gives the same values",
             sd::fuzz::printable(*m->qualityConfig));
  }
  return 0;
}
