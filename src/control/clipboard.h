#pragma once
// The system clipboard, reached through the desktop's command-line tools run as child
// processes: xclip on X11, wl-copy/wl-paste under Wayland. The rest of the program goes
// through inputSetClipboard/inputGetClipboardText, which tests may replace.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace sd {

// One clipboard of one desktop session, chosen from the environment: WAYLAND_DISPLAY set
// means the Wayland tools, otherwise xclip on DISPLAY.
class SystemClipboard {
 public:
  explicit SystemClipboard(Lookup env = osLookup());

  // Puts the text on the clipboard and waits for the tool to end; failures are ignored.
  void set(const std::string& text) const;
  // The clipboard's text byte for byte; (empty, false) when the tool cannot run or ends
  // with an error (for example when the clipboard holds no text).
  std::pair<std::string, bool> get() const;

  // The argument vectors used for writing and reading (for diagnostics and tests).
  std::vector<std::string> copyCommand() const;
  std::vector<std::string> pasteCommand() const;

 private:
  std::vector<std::string> childEnv() const;
  bool wayland_ = false;
  std::string display_;
  std::string waylandDisplay_;
};

// A hung tool (an owner that never answers) is killed after this long.
inline constexpr std::chrono::seconds kClipboardToolTimeout{3};

// The process's clipboard functions (SystemClipboard of the process environment).
void setClipboard(const std::string& text);
std::pair<std::string, bool> getClipboardText();

// Replaceable entry points; by default setClipboard and getClipboardText. An empty
// function restores the default; the previous replacement is returned.
void inputSetClipboard(const std::string& text);
std::pair<std::string, bool> inputGetClipboardText();
using SetClipboardFunc = std::function<void(const std::string&)>;
using GetClipboardFunc = std::function<std::pair<std::string, bool>()>;
SetClipboardFunc replaceInputSetClipboard(SetClipboardFunc f);
GetClipboardFunc replaceInputGetClipboardText(GetClipboardFunc f);

}  // namespace sd
