/*
 * Builds the pointer-mode announcement, with "type" kept ahead of "mode".
 */
#include "screen/cursor_mode.h"

namespace sd {

nlohmann::ordered_json cursorModeMessage(const std::string& mode) {
  nlohmann::ordered_json j;
  j["type"] = "CursorMode";
  j["mode"] = mode;
  return j;
}

}  // namespace sd
