#pragma once
// The saved session state for a resume, and the start-up registration that would start the
// client again after a restart. This platform never arms a session: it only reads, consumes
// and removes what a saved state left behind.
//
// User scope: $XDG_CONFIG_HOME/SorvelDesk/session.json (default ~/.config), folder 0700,
// file 0600. Start-up registration: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/com.sorveldesk.resume.desktop (only ever removed).

#include <cstdint>
#include <string>

#include "base/env.h"
#include "base/error.h"

namespace sd::persist {

enum Scope : int { kScopeUser = 0, kScopeMachine = 1 };

// The longest reboot window taken from a saved state or the server: one day. The window
// becomes a clock duration in nanoseconds, which a larger count of milliseconds could
// overflow.
inline constexpr int64_t kMaxRebootWindowMs = 86'400'000;
// A window within 0 .. kMaxRebootWindowMs (0, as any value below, means none).
constexpr int64_t clampRebootWindowMs(int64_t ms) {
  return ms < 0 ? 0 : (ms > kMaxRebootWindowMs ? kMaxRebootWindowMs : ms);
}

// "user" or "machine".
const char* scopeName(int scope);

// "persist: machine scope is Windows only"
const Error& errMachineScope();
// "persist: no saved state"
const Error& errNoSavedState();

struct SavedState {
  std::string code;   // six ASCII digits
  std::string token;  // never stored on this platform, and never loaded
  bool resume = false;
  int64_t windowMs = 0;
  bool gateOn = false;
  bool secureDesktopOn = false;
};

// The user configuration folder: $XDG_CONFIG_HOME (absolute) or $HOME/.config.
Result<std::string> userConfigDir(const Lookup& env);

// The saved-state file of the user scope.
Result<std::string> statePath(const Lookup& env, int scope);

// Writes the file whole; the token is not stored.
Status Save(const Lookup& env, int scope, const SavedState& st);
// Any read or decode failure, and a file without a code of six ASCII digits, give
// errNoSavedState. Only a regular file is read (no link, no pipe, at most 64 KiB); a token in
// the file is ignored, and the window is clamped to kMaxRebootWindowMs.
Result<SavedState> Load(const Lookup& env, int scope);
// Load, then Save the same values with resume = false.
Status ConsumeResume(const Lookup& env, int scope);
// Removes the file; a missing file is no error.
Status Clear(const Lookup& env, int scope);

// The autostart entry's path.
Result<std::string> launchAgentPath(const Lookup& env);
// Removes the autostart entry (user scope; nothing for the machine scope). A missing file
// is no error.
Status unregisterAutoStart(const Lookup& env, int scope);

}  // namespace sd::persist
