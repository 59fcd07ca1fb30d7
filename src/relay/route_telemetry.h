#pragma once
// Route telemetry: which route (the WebSocket control channel or the QUIC relay) each
// connection attempt tried, established, changed or lost, reported to the server as
// "RouteTelemetry" messages on the control channel.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "protocol/ws_conn.h"

namespace sd {

inline constexpr const char* kRouteWSS = "wss-legacy";
inline constexpr const char* kRouteRelay = "relay-udp-quic";

inline constexpr const char* kEventRouteAttempt = "route-attempt";
inline constexpr const char* kEventRouteEstablished = "route-established";
inline constexpr const char* kEventRouteChange = "route-change";

// Limit for writing one route message.
inline constexpr std::chrono::seconds kRouteTelemetryWriteLimit{5};

struct routeTelemetryMessage {
  std::string event;
  std::string attemptedRoute;
  std::string ts;
  std::string connectionAttemptId;  // empty: written as null
  std::string fromRoute;            // the four below are written only when not empty
  std::string toRoute;
  std::string failedRoute;
  std::string routeFallbackReason;

  // The JSON object in its fixed key order.
  nlohmann::ordered_json toJSON() const;
};

// UTC with exactly three digits of milliseconds: 2026-03-01T08:15:42.007Z.
std::string routeTimestamp(std::chrono::system_clock::time_point t);

routeTelemetryMessage buildRouteTelemetryFor(const std::string& event,
                                             const std::string& attemptedRoute,
                                             const std::string& attemptId,
                                             std::chrono::system_clock::time_point t);

// Builds the message for the WebSocket route and writes it with a 5 s limit derived from
// `ctx`. Without a connection nothing is sent; a failed write is logged, not retried.
void sendRouteTelemetry(const ContextPtr& ctx, const WSConnPtr& conn, const std::string& event,
                        const std::string& attemptId);

}  // namespace sd
