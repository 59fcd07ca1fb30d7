// The telemetry task of a connection and the final report at shutdown.

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/log.h"

namespace sd {

namespace {

constexpr auto kFinalReportWriteLimit = std::chrono::seconds(2);

// The report as JSON text. Texts that are not valid UTF-8 (a reason from the peer) are
// written with replacement characters rather than failing the report.
Result<std::string> marshalReport(const telemetry::Report& r) {
  try {
    return r.toJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

void App::startTelemetryTask(TaskRunner& r, const ClientSessionPtr& s) {
  // Each report posts the next one; a replaced session's task ends without sending.
  auto tick = [this](ClientSession& live) {
    {
      std::lock_guard lk(mu);
      if (session.get() != &live) return false;
    }
    telemetry::Collector* t = live.tele.get();
    if (!t || !live.conn) return false;
    auto text = marshalReport(t->Snapshot(false));
    if (!text) {
      logf("Failed to marshal telemetry: {}", text.error());
      return false;
    }
    if (verboseMetrics >= 2) logErrLine(*text);
    if (auto st = live.conn->Write(live.ctx, MessageKind::text, *text); !st) {
      logf("Failed to send telemetry: {}", st.error());
      return false;
    }
    return true;
  };
  repeatWhileLive(r, s, Clock::now() + telemetryInterval, telemetryInterval, std::move(tick));
}

void App::sendFinalTelemetry(WSConn& c, telemetry::Collector& t) {
  auto text = marshalReport(t.Snapshot(true));
  if (!text) return;
  auto wctx = Context::withTimeout(Context::background(), kFinalReportWriteLimit);
  (void)c.Write(wctx, MessageKind::text, *text);
  wctx->cancel();
}

}  // namespace sd
