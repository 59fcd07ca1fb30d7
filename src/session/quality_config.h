#pragma once
// The quality configuration the server pushes at join time. It is stored and announced;
// nothing acts on it yet (automatic degradation is not wired).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sd {

struct qualityConfig {
  std::string qualityConfigVersion;  // required, non-empty
  int64_t windowSeconds = 0;
  int64_t updateIntervalSeconds = 0;
  int64_t degradeRttP95Ms = 0;
  double degradeLossRatio = 0;
  int64_t degradeSustainSeconds = 0;
  int64_t keepaliveStallCount = 0;
  int64_t recoverRttP95Ms = 0;
  double recoverLossRatio = 0;
  int64_t recoverSustainSeconds = 0;
  int64_t cooldownBaseSeconds = 0;
  int64_t cooldownMaxSeconds = 0;
  int64_t stickyFloorMaxAgeSeconds = 0;
  bool autoDegradeEnabled = false;
};

// Errors: "empty payload", "decode: ..." (invalid JSON or a member of the wrong type),
// "missing quality_config_version".
Result<qualityConfig> parseQualityConfig(std::string_view raw);

}  // namespace sd
