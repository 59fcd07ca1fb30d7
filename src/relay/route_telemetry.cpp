#include "relay/route_telemetry.h"

#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "protocol/message.h"

namespace sd {

nlohmann::ordered_json routeTelemetryMessage::toJSON() const {
  nlohmann::ordered_json j;
  j["type"] = "RouteTelemetry";
  j["event"] = event;
  j["attempted_route"] = attemptedRoute;
  j["ts"] = ts;
  if (connectionAttemptId.empty()) {
    j["connection_attempt_id"] = nullptr;
  } else {
    j["connection_attempt_id"] = connectionAttemptId;
  }
  if (!fromRoute.empty()) j["from_route"] = fromRoute;
  if (!toRoute.empty()) j["to_route"] = toRoute;
  if (!failedRoute.empty()) j["failed_route"] = failedRoute;
  if (!routeFallbackReason.empty()) j["route_fallback_reason"] = routeFallbackReason;
  return j;
}

std::string routeTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor towards the past for times before 1970 as well.
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rem);
}

routeTelemetryMessage buildRouteTelemetryFor(const std::string& event,
                                             const std::string& attemptedRoute,
                                             const std::string& attemptId,
                                             std::chrono::system_clock::time_point t) {
  routeTelemetryMessage m;
  m.event = event;
  m.attemptedRoute = attemptedRoute;
  m.ts = routeTimestamp(t);
  m.connectionAttemptId = attemptId;
  return m;
}

void sendRouteTelemetry(const ContextPtr& ctx, const WSConnPtr& conn, const std::string& event,
                        const std::string& attemptId) {
  if (!conn) return;
  auto msg = buildRouteTelemetryFor(event, kRouteWSS, attemptId, std::chrono::system_clock::now());
  auto wctx = Context::withTimeout(ctx ? ctx : Context::background(), kRouteTelemetryWriteLimit);
  auto st = writeJSONMessage(wctx, *conn, msg.toJSON());
  wctx->cancel();
  if (!st) logf("Failed to send route telemetry ({}): {}", event, st.error());
}

}  // namespace sd
