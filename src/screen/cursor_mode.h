#pragma once
// How the operator sees the customer's pointer: "embedded" when the capture draws it into
// the pictures, "none" when it does not. There is no separate pointer channel, so this is
// fixed at start and announced once per joined connection.

#include <string>

#include <nlohmann/json.hpp>

namespace sd {

// {"type":"CursorMode","mode":mode}
nlohmann::ordered_json cursorModeMessage(const std::string& mode);

}  // namespace sd
