#pragma once
// The command line and the endpoint resolution: everything decided before the App exists.

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "protocol/endpoints.h"

namespace sd {

struct startupOptions {
  std::string mode = "app";  // "app", "desk-service" or "desk-agent"
  std::string code;          // six ASCII digits or empty
  bool elevatedHandoff = false;
  bool gateRebootResume = false;
  bool gateSecureDesktop = false;
  bool resume = false;
  bool headless = false;
  bool serviceManaged = false;
  std::string deskSecret;  // 64 lowercase hex characters or empty
};

startupOptions parseStartupArgs(const std::vector<std::string>& args);
std::string normalizeStartupCode(const std::string& s);
std::string normalizeDeskSecret(const std::string& s);

// Trimmed, lower-cased value is "1", "on", "yes" or "true".
bool featureEnabled(const Lookup& env, std::string_view name);

Endpoints Resolve(const Lookup& env);

// "SorvelDesk v1.0.0" and "v1.0.0".
std::string titleString();
std::string shortVersion();

}  // namespace sd
