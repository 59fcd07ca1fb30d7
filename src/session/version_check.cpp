#include "session/version_check.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/log.h"
#include "buildinfo.h"
#include "platform/http_client.h"

namespace sd {

std::string versionCheckURL(const std::string& verCheck) {
  return fmt::format("{}?VER_MAJOR={}&VER_MINOR={}&VER_PATCH={}", verCheck, build::kVersionMajor,
                     build::kVersionMinor, build::kVersionPatch);
}

bool checkVersion(const Endpoints& ep, const ProxyFunc& proxy, const ContextPtr& ctx,
                  std::chrono::milliseconds timeout) {
  if (auto st = ep.Err(); !st) {
    logLine(st.error().message());
    return false;
  }
  HttpRequest req;
  req.url = versionCheckURL(ep.VerCheck);
  req.timeout = timeout;
  // A version answer is one short word; a larger body is not an acceptance.
  req.maxBody = 64 * 1024;
  auto resp = httpDo(ctx, req, proxy);
  if (!resp) {
    logf("Version check failed: {}", resp.error());
    return false;
  }
  // The status code is not examined: only the body "1" accepts the version.
  return trimSpace(resp->body) == "1";
}

}  // namespace sd
