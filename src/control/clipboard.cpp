#include "control/clipboard.h"

#include <mutex>

#include "base/subprocess.h"

namespace sd {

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

void SystemClipboard::set(const std::string& text) const {
  ProcessOptions opts;
  opts.input = text;
  opts.timeout = kClipboardToolTimeout;
  opts.extraEnv = childEnv();
  (void)runProcess(copyCommand(), opts);
}

std::pair<std::string, bool> SystemClipboard::get() const {
  ProcessOptions opts;
  opts.captureOutput = true;
  opts.timeout = kClipboardToolTimeout;
  opts.extraEnv = childEnv();
  auto res = runProcess(pasteCommand(), opts);
  if (!res || res->exitStatus != 0) return {std::string(), false};
  return {std::move(res->output), true};
}

void setClipboard(const std::string& text) {
  SystemClipboard().set(text);
}

std::pair<std::string, bool> getClipboardText() {
  return SystemClipboard().get();
}

namespace {

std::mutex gMu;
SetClipboardFunc gSet;
GetClipboardFunc gGet;

}  // namespace

void inputSetClipboard(const std::string& text) {
  SetClipboardFunc f;
  {
    std::lock_guard lk(gMu);
    f = gSet;
  }
  if (f) {
    f(text);
  } else {
    setClipboard(text);
  }
}

std::pair<std::string, bool> inputGetClipboardText() {
  GetClipboardFunc f;
  {
    std::lock_guard lk(gMu);
    f = gGet;
  }
  return f ? f() : getClipboardText();
}

SetClipboardFunc replaceInputSetClipboard(SetClipboardFunc f) {
  std::lock_guard lk(gMu);
  std::swap(gSet, f);
  return f;
}

GetClipboardFunc replaceInputGetClipboardText(GetClipboardFunc f) {
  std::lock_guard lk(gMu);
  std::swap(gGet, f);
  return f;
}

}  // namespace sd
