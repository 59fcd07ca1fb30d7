#pragma once
// Route telemetry: which route (the WebSocket control channel or the QUIC relay) each
// connection attempt tried, established, changed or lost, reported to the server as
// "RouteTelemetry" messages on the control channel.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "protocol/ws_conn.h"
#include "relay/route_trial.h"

namespace sd {

inline constexpr const char* kRouteWSS = "wss-legacy";
inline constexpr const char* kRouteRelay = "relay-udp-quic";

inline constexpr const char* kEventRouteAttempt = "route-attempt";
inline constexpr const char* kEventRouteEstablished = "route-established";
inline constexpr const char* kEventRouteChange = "route-change";

inline constexpr const char* kReasonHandshakeTimeout = "handshake-timeout";
inline constexpr const char* kReasonRelayUnreachable = "relay-unreachable";
inline constexpr const char* kReasonRouteLost = "route-lost";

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

// The trial's messages: nothing without a dial; else the route-attempt, and after a failed
// dial the route-change with the classified reason. Both carry `t`.
std::vector<routeTelemetryMessage> buildRouteTrialTelemetry(
    const Outcome& o, std::chrono::system_clock::time_point t);

// Writes each message with its own 5 s limit derived from `ctx`; failures are logged.
void sendRouteTrialTelemetry(const ContextPtr& ctx, const WSConnPtr& conn, const Outcome& o);

// The relay session's hello completed.
void reportRelayRouteEstablished(const ContextPtr& ctx, const WSConnPtr& conn,
                                 const std::string& attemptId);

// The first frame went over the relay; true when the message was written.
bool reportQVideoSwitchEstablished(const ContextPtr& ctx, const WSConnPtr& conn,
                                   const std::string& attemptId);

// The relay route carrying video was lost.
routeTelemetryMessage buildQVideoFallbackTelemetry(const std::string& attemptId,
                                                   std::chrono::system_clock::time_point t);
void reportQVideoFallback(const ContextPtr& ctx, const WSConnPtr& conn,
                          const std::string& attemptId);

}  // namespace sd
