#pragma once
// The service's endpoints as start-up resolved them: the host, the control channel, the
// chat and file-transfer page and the version check.

#include <string>

#include "base/error.h"

namespace sd {

using Environment = std::string;  // "production", "staging" or "custom"

struct Endpoints {
  std::string Host;
  std::string RC;
  std::string FT;
  std::string VerCheck;
  Environment Env;
  bool blocked = false;
  bool isolated = false;

  // "ISOLATED_DEV_ENDPOINT_REJECTED" when blocked.
  Status Err() const;
  std::string Tag() const;
  bool IsProduction() const { return Env == "production"; }
};

}  // namespace sd
