#pragma once
// The version check: asks the server once per start whether this client version may still
// be used. Only the reply body "1" (white space around it ignored) accepts the version;
// any failure counts as outdated.

#include <chrono>
#include <string>

#include "base/context.h"
#include "platform/proxy.h"
#include "protocol/endpoints.h"

namespace sd {

inline constexpr std::chrono::milliseconds kVersionCheckTimeout{10000};

// "<VerCheck>?VER_MAJOR=1&VER_MINOR=0&VER_PATCH=0"
std::string versionCheckURL(const std::string& verCheck);

// True when the server accepts this version. Transport failures print
// "Version check failed: %v".
bool checkVersion(const Endpoints& ep, const ProxyFunc& proxy, const ContextPtr& ctx,
                  std::chrono::milliseconds timeout = kVersionCheckTimeout);

}  // namespace sd
