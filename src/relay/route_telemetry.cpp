/*
 * Builds the JSON messages that report how the relay route fared and writes them to the WebSocket
 * connection. The build functions take the time as an argument and send nothing; the send and
 * report functions stamp the current time, write each message under its own time limit and log a
 * failure instead of raising it. A null connection means nothing is sent.
 * reportQVideoSwitchEstablished also tells its caller whether the write succeeded.
 */
#include "relay/route_telemetry.h"

#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "protocol/message.h"

namespace sd {

// The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
// order on the wire.
nlohmann::ordered_json routeTelemetryMessage::toJSON() const {
  nlohmann::ordered_json j;
  j["type"] = "RouteTelemetry";
  j["event"] = event;
  j["attempted_route"] = attemptedRoute;
  j["ts"] = ts;
  // The attempt id is always present, as null when empty, whereas the route and reason fields
  // below are left out when empty.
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
  // Integer division truncates towards zero, so -1 ms first gives 0 seconds and remainder -1; the
  // correction makes that -1 second and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the caller's struct, so threads do not share a buffer as they would with
  // gmtime.
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rem);
}

// Leaves the from, to, failed and reason fields empty; toJSON omits them unless the caller fills
// them in.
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

namespace {

Status writeRouteMessage(const ContextPtr& ctx, WSConn& conn, const routeTelemetryMessage& m) {
  // A null context is replaced by the background one, so the write limit applies either way.
  auto wctx = Context::withTimeout(ctx ? ctx : Context::background(), kRouteTelemetryWriteLimit);
  auto st = writeJSONMessage(wctx, conn, m.toJSON());
  wctx->cancel();
  return st;
}

// The switch and loss messages name their direction when they fail.
bool writeChange(const ContextPtr& ctx, const WSConnPtr& conn, const routeTelemetryMessage& m) {
  // A missing connection counts as not sent and is not logged.
  if (!conn) return false;
  auto st = writeRouteMessage(ctx, *conn, m);
  if (!st) {
    logf("Failed to send route telemetry ({}: {}→{}): {}", m.event, m.fromRoute, m.toRoute,
         st.error());
  }
  return st.has_value();
}

}  // namespace

std::vector<routeTelemetryMessage> buildRouteTrialTelemetry(
    const Outcome& o, std::chrono::system_clock::time_point t) {
  std::vector<routeTelemetryMessage> out;
  // Yields no message without an attempt, one for an attempt without a fallback error, and two
  // when there is one: the attempt, then the change back to WSS, both with the same timestamp.
  if (!o.Attempted) return out;
  out.push_back(buildRouteTelemetryFor(kEventRouteAttempt, kRouteRelay, o.AttemptID, t));
  if (o.FallbackErr) {
    auto m = buildRouteTelemetryFor(kEventRouteChange, kRouteRelay, o.AttemptID, t);
    m.fromRoute = kRouteRelay;
    m.toRoute = kRouteWSS;
    m.failedRoute = kRouteRelay;
    m.routeFallbackReason = classifyRouteFallbackReason(o.FallbackErr);
    out.push_back(std::move(m));
  }
  return out;
}

void sendRouteTrialTelemetry(const ContextPtr& ctx, const WSConnPtr& conn, const Outcome& o) {
  if (!conn) return;
  // A failed write does not stop the loop, so the change message is still tried after the attempt
  // message failed.
  for (const auto& m : buildRouteTrialTelemetry(o, std::chrono::system_clock::now())) {
    if (auto st = writeRouteMessage(ctx, *conn, m); !st) {
      logf("Failed to send route telemetry ({}): {}", m.event, st.error());
    }
  }
}

void reportRelayRouteEstablished(const ContextPtr& ctx, const WSConnPtr& conn,
                                 const std::string& attemptId) {
  if (!conn) return;
  auto m = buildRouteTelemetryFor(kEventRouteEstablished, kRouteRelay, attemptId,
                                  std::chrono::system_clock::now());
  if (auto st = writeRouteMessage(ctx, *conn, m); !st) {
    logf("Failed to send route telemetry ({}): {}", m.event, st.error());
  }
}

bool reportQVideoSwitchEstablished(const ContextPtr& ctx, const WSConnPtr& conn,
                                   const std::string& attemptId) {
  auto m = buildRouteTelemetryFor(kEventRouteChange, kRouteRelay, attemptId,
                                  std::chrono::system_clock::now());
  // The failed route and reason stay empty because this is a move onto the relay, not a fallback
  // from it.
  m.fromRoute = kRouteWSS;
  m.toRoute = kRouteRelay;
  return writeChange(ctx, conn, m);
}

routeTelemetryMessage buildQVideoFallbackTelemetry(const std::string& attemptId,
                                                   std::chrono::system_clock::time_point t) {
  auto m = buildRouteTelemetryFor(kEventRouteChange, kRouteRelay, attemptId, t);
  m.fromRoute = kRouteRelay;
  m.toRoute = kRouteWSS;
  m.failedRoute = kRouteRelay;
  // The reason is fixed here, while a failed trial derives its reason from the error.
  m.routeFallbackReason = kReasonRouteLost;
  return m;
}

void reportQVideoFallback(const ContextPtr& ctx, const WSConnPtr& conn,
                          const std::string& attemptId) {
  // The result can be dropped because writeChange has already logged a failed write.
  writeChange(ctx, conn, buildQVideoFallbackTelemetry(attemptId, std::chrono::system_clock::now()));
}

void sendRouteTelemetry(const ContextPtr& ctx, const WSConnPtr& conn, const std::string& event,
                        const std::string& attemptId) {
  if (!conn) return;
  // The attempted route is WSS here, unlike the relay reports above.
  auto msg = buildRouteTelemetryFor(event, kRouteWSS, attemptId, std::chrono::system_clock::now());
  auto wctx = Context::withTimeout(ctx ? ctx : Context::background(), kRouteTelemetryWriteLimit);
  auto st = writeJSONMessage(wctx, *conn, msg.toJSON());
  wctx->cancel();
  if (!st) logf("Failed to send route telemetry ({}): {}", event, st.error());
}

}  // namespace sd
