#pragma once
// The clipboard of the desktop session. The App holds the one its platform made
// (app/platform_factory.h); SystemClipboard reaches the system clipboard through the
// desktop's command-line tools run as child processes: xclip on X11, wl-copy/wl-paste under
// Wayland.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace sd {

// Thread contract: set and get may be called from any thread (the connection's reader, the
// send loop).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts the text on the clipboard; failures are ignored.
  virtual void set(const std::string& text) = 0;
  // The clipboard's text byte for byte; nothing when it cannot be read (for example when
  // the clipboard holds no text).
  virtual std::optional<std::string> get() = 0;
};

// One clipboard of one desktop session, chosen from the environment: WAYLAND_DISPLAY set
// means the Wayland tools, otherwise xclip on DISPLAY.
class SystemClipboard : public Clipboard {
 public:
  explicit SystemClipboard(Lookup env = osLookup());

  // Waits for the tool to end.
  void set(const std::string& text) override;
  // Nothing when the tool cannot run or ends with an error, or when the text is longer
  // than kClipboardTextLimit (the tool is then ended; the first refusal after a readable
  // text is logged).
  std::optional<std::string> get() override;

  // The argument vectors used for writing and reading (for diagnostics and tests).
  std::vector<std::string> copyCommand() const;
  std::vector<std::string> pasteCommand() const;

 private:
  std::vector<std::string> childEnv() const;
  bool wayland_ = false;
  std::string display_;
  std::string waylandDisplay_;
  std::atomic<bool> oversizeLogged_{false};
};

// A hung tool (an owner that never answers) is killed after this long.
inline constexpr std::chrono::seconds kClipboardToolTimeout{3};

// The longest clipboard text read; a longer one counts as unreadable, so none of it is sent.
inline constexpr size_t kClipboardTextLimit = 4 * 1024 * 1024;

}  // namespace sd
