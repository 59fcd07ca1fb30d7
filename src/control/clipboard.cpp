/*
 * Reads and writes clipboard text by running a command-line tool per call. The environment seen at
 * construction fixes both the tool family and the variables handed to the children; afterwards
 * only the flag that limits the oversize log changes.
 */
#include "control/clipboard.h"

#include "base/log.h"
#include "base/subprocess.h"

namespace sd {

// With both variables set the Wayland tools win, and childEnv still passes DISPLAY along.
SystemClipboard::SystemClipboard(Lookup env)
    : wayland_(!lookupValue(env, "WAYLAND_DISPLAY").empty()),
      display_(lookupValue(env, "DISPLAY")),
      waylandDisplay_(lookupValue(env, "WAYLAND_DISPLAY")) {}

std::vector<std::string> SystemClipboard::copyCommand() const {
  if (wayland_) return {"wl-copy"};
  return {"xclip", "-selection", "clipboard", "-in"};
}

std::vector<std::string> SystemClipboard::pasteCommand() const {
  if (wayland_) return {"wl-paste", "--no-newline"};
  return {"xclip", "-selection", "clipboard", "-out"};
}

std::vector<std::string> SystemClipboard::childEnv() const {
  std::vector<std::string> env;
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  if (!waylandDisplay_.empty()) env.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
  return env;
}

void SystemClipboard::set(const std::string& text) {
  ProcessOptions opts;
  opts.input = text;
  opts.timeout = kClipboardToolTimeout;
  opts.extraEnv = childEnv();
  (void)runProcess(copyCommand(), opts);
}

std::optional<std::string> SystemClipboard::get() {
  ProcessOptions opts;
  opts.captureOutput = true;
  opts.timeout = kClipboardToolTimeout;
  opts.extraEnv = childEnv();
  opts.maxOutput = kClipboardTextLimit;
  auto res = runProcess(pasteCommand(), opts);
  if (!res) {
    // The error kind is tested first, so other failures leave the flag alone. exchange lets one of
    // several concurrent readers log; a later successful read re-arms it.
    if (res.error().is(errOutputLimit()) && !oversizeLogged_.exchange(true)) {
      logf("Clipboard not read: its text is over {} bytes", kClipboardTextLimit);
    }
    return std::nullopt;
  }
  if (res->exitStatus != 0) return std::nullopt;
  oversizeLogged_ = false;
  return std::move(res->output);
}

}  // namespace sd
