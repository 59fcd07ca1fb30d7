#pragma once
// The relay route of one control-channel connection: the route trial (at most one per
// connection), the outcome's reports and join, the adopted relay session with its video
// route switch and one-way fallback, and the verification tee. It belongs to the
// connection's session object and ends with it (stopRelaySession).
//
// Thread contract: maybeStartRouteTrial is called on the connection's read loop; the frame
// calls (frameRoute, writeFrameQVideo, noteQVideoPrimaryFrame, maybeTeeQVideo) on the send
// run; stopRelaySession on the connection driver at teardown, never from one of the route's
// own threads ("sd-route-trial", "sd-relay-obs", "sd-route-report"). The route's lock
// guards the session, its cancel, the switch state and the tee; it is taken after the
// application's lock and before nothing else (the router's own lock is a leaf below it).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/signal.h"
#include "protocol/ws_conn.h"
#include "relay/relay_session.h"
#include "relay/route_trial.h"

namespace sd {

struct qvideoSwitchState {
  std::string attemptID;
  bool emitted = false;
  bool establishedSent = false;
  bool fellBack = false;
};

struct RelayRouteConfig {
  WSConnPtr conn;
  ContextPtr connCtx;
  bool qvideoSend = false;
  bool qvideoVerify = false;
  // Whether `conn` is still the application's current connection.
  std::function<bool()> isCurrent;
  // The application's stored assignment.
  std::function<relayAssignmentStore::Snapshot()> snapshot;
  // Runs a tee send inside the consent gate's send bracket; false when refused.
  qvideoTee::Bracket sendBracket;
  std::shared_ptr<RelayDialer> dialer;  // none: QUIC
  Clock::duration trialLimit = kRouteTrialLimit;
  Clock::duration helloLimit = kRelayHelloLimit;
};

class RelayRoute {
 public:
  explicit RelayRoute(RelayRouteConfig cfg);
  ~RelayRoute();
  RelayRoute(const RelayRoute&) = delete;
  RelayRoute& operator=(const RelayRoute&) = delete;

  // Starts the trial with the assignment that was just stored (and its attempt id) unless
  // this connection already ran one or has ended.
  bool maybeStartRouteTrial(const relayAssignment& a, const std::string& attemptID);

  // What a frame takes: the relay when a session exists, its switch has not fallen back
  // and both sides agreed on the video stream.
  struct FrameRoute {
    RelaySessionPtr sess;
    bool qvideo = false;
  };
  FrameRoute frameRoute() const;
  // One frame (its wire bytes) on the relay's video lane within 5 s.
  Status writeFrameQVideo(const RelaySessionPtr& sess, std::span<const uint8_t> wire, uint64_t pts);
  // After a frame went over the relay: the switch is logged and reported once.
  void noteQVideoPrimaryFrame(const RelaySessionPtr& sess);
  // After a frame went over the WebSocket: offered to the tee when verification is on.
  void maybeTeeQVideo(std::span<const uint8_t> wire, uint64_t pts);

  // Ends the session (no loss is reported for it) and every task of the route; later
  // trials and adoptions are refused.
  void stopRelaySession();

  // For tests and diagnostics.
  RelaySessionPtr session() const;
  std::optional<qvideoSwitchState> switchState() const;
  std::shared_ptr<qvideoTee> tee() const;

 private:
  struct joinRun {
    bool ran = false;
    relayJoinResult res;
  };
  void runRouteTrial(relayAssignment a, std::string attemptID);
  void reportRouteTrialOutcome(Outcome o);
  joinRun maybeRunRelayJoin(const Outcome& o);
  bool adoptRelaySession(const Outcome& o, QuicStreamPtr joinStream);
  void watchSession(RelaySessionPtr sess, std::string attemptID);
  void maybeQVideoFallback(const RelaySessionPtr& sess, const std::string& attemptID);

  const RelayRouteConfig cfg_;
  const ContextPtr routeCtx_;  // ends with the route; the trial and sessions derive from it

  mutable std::mutex mu_;
  bool trialStarted_ = false;
  bool stopped_ = false;
  RelaySessionPtr sess_;
  ContextPtr sessCancel_;
  std::shared_ptr<qvideoSwitchState> switch_;
  std::shared_ptr<qvideoTee> tee_;

  TaskGroup tasks_;
};

}  // namespace sd
