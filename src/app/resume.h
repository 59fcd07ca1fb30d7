#pragma once
// The resume entry of the start-up sequence (--resume): honours a gate saved with the
// state, prepares the resume and tells the caller which code to join.

#include <optional>
#include <string>

namespace sd {

class App;

// Returns the code to join, or none when the process should end now. `code` is the
// --code value (a code handed over by a service).
std::optional<std::string> resumeEntry(App& app, const std::string& code);

}  // namespace sd
