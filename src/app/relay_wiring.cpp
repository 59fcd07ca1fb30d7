// The App's side of the relay route: the assignment the server sends, and the route object
// each connection gets (its hooks into the application's current connection, its stored
// assignment and the consent gate's send bracket).

#include "app/app.h"
#include "protocol/message.h"

namespace sd {

void App::onRelayAssignment(const Message& m) {
  auto stored = relayAssign.store(m.relayAssignment.value_or(""), m.connectionAttemptId);
  // Only an assignment this very message stored may start the trial: a malformed one
  // leaves the previous connection's assignment in place, and that one is not dialled.
  if (!stored) return;
  if (auto s = currentSession()) {
    if (auto r = s->relay()) r->maybeStartRouteTrial(*stored, m.connectionAttemptId);
  }
}

std::shared_ptr<RelayRoute> App::makeRelayRoute(const WSConnPtr& c, const ContextPtr& cctx) {
  RelayRouteConfig rc;
  rc.conn = c;
  rc.connCtx = cctx;
  rc.qvideoSend = qvideoSend;
  rc.qvideoVerify = qvideoVerify;
  rc.isCurrent = [this, c] {
    std::lock_guard lk(mu);
    return session && session->conn == c;
  };
  rc.snapshot = [this] { return relayAssign.snapshot(); };
  rc.sendBracket = [this](const std::function<void()>& send) {
    ConsentBracket b = consent ? consent->beginSend() : ConsentBracket{};
    if (!b) return false;
    send();
    return true;
  };
  return std::make_shared<RelayRoute>(std::move(rc));
}

}  // namespace sd
