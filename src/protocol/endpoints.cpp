/*
 * Reports blocked endpoints as an error and labels the environment, where isolated wins over
 * whatever Env says.
 */
#include "protocol/endpoints.h"

namespace sd {

Status Endpoints::Err() const {
  if (blocked) return fail("ISOLATED_DEV_ENDPOINT_REJECTED");
  return {};
}

std::string Endpoints::Tag() const {
  if (isolated) return "ISOLATED_DEV";
  if (Env == "custom") return "CUSTOM";
  if (Env == "staging") return "STAGING";
  return "";
}

}  // namespace sd
