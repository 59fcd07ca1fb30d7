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
  struct ticker {
    App* app;
    TaskRunner* runner;
    // Weak: the session's runner must never hold the last reference to its own session.
    std::weak_ptr<ClientSession> session;
    Clock::time_point next;
    void operator()() {
      auto s = session.lock();
      if (!s || s->ctx->done() || s->ended()) return;
      next += app->telemetryInterval;
      {
        std::lock_guard lk(app->mu);
        if (app->session != s) return;
      }
      telemetry::Collector* t = s->tele.get();
      if (!t || !s->conn) return;
      auto text = marshalReport(t->Snapshot(false));
      if (!text) {
        logf("Failed to marshal telemetry: {}", text.error());
        return;
      }
      if (app->verboseMetrics >= 2) logErrLine(*text);
      if (auto st = s->conn->Write(s->ctx, MessageKind::text, *text); !st) {
        logf("Failed to send telemetry: {}", st.error());
        return;
      }
      runner->postAt(next, *this);
    }
  };
  auto first = Clock::now() + telemetryInterval;
  r.postAt(first, ticker{this, &r, s, first});
}

void App::sendFinalTelemetry(WSConn& c, telemetry::Collector& t) {
  auto text = marshalReport(t.Snapshot(true));
  if (!text) return;
  auto wctx = Context::withTimeout(Context::background(), kFinalReportWriteLimit);
  (void)c.Write(wctx, MessageKind::text, *text);
  wctx->cancel();
}

}  // namespace sd
