#include "screen/cursor_mode.h"

#include <chrono>

#include "app/app.h"
#include "base/log.h"
#include "protocol/message.h"

namespace sd {

nlohmann::ordered_json cursorModeMessage(const std::string& mode) {
  nlohmann::ordered_json j;
  j["type"] = "CursorMode";
  j["mode"] = mode;
  return j;
}

void App::sendCursorMode(ContextPtr cctx, WSConnPtr c) {
  if (!c) return;
  auto wctx = Context::withTimeout(cctx ? cctx : Context::background(), std::chrono::seconds(5));
  if (auto st = writeJSONMessage(wctx, *c, cursorModeMessage(cursorMode)); !st) {
    logf("Failed to send cursor mode: {}", st.error());
  }
  wctx->cancel();
}

}  // namespace sd
