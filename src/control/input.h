#pragma once
// Input injection: the operations the command handler and the consent stop call, with the
// little pointer state that clicking and dragging need. Events are posted through an
// InputBackend (X11/XTest in production). The App holds the one Input its platform made
// (app/platform_factory.h). Permissions are not checked here: the consent gate decides
// before anything reaches this layer.
//
// Thread contract: any thread may call an Input (the connection's reader, the desktop-switch
// worker, a consent stop); its pointer state is guarded by its own lock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control/input_backend.h"

namespace sd {

// Pointer state of one Input; reset at each new control-channel connection.
struct PointerState {
  bool dragging = false;
  bool dragButton = false;  // false = left, true = right
  std::optional<std::chrono::steady_clock::time_point> lastClickTime;
  int lastClickX = 0;
  int lastClickY = 0;
  bool lastClickButton = false;
  int clickCount = 0;  // 1..3, 0 before any click
};

// Typed text goes out in pieces of at most this many UTF-16 units.
inline constexpr size_t kTypeChunkUnits = 20;

class Input {
 public:
  using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

  explicit Input(std::shared_ptr<InputBackend> backend, NowFunc now = {});

  std::pair<int, int> inputCursorPos();
  // A drag with the held button while dragging, else a plain move.
  void MoveMouse(int x, int y);
  // Press at the current cursor position with click counting (see PointerState).
  void MouseDown(bool right);
  void MouseUp(bool right);
  // One wheel event of `delta` lines (positive scrolls up).
  void ScrollWheel(int delta);
  // Key names are looked up lower-cased; names missing from the table do nothing.
  void KeyDown(std::string_view name);
  void KeyUp(std::string_view name);
  void KeyPress(std::string_view name);
  // Types the text as Unicode characters, in chunks of kTypeChunkUnits UTF-16 units.
  void TypeText(std::string_view text);
  // "left", "right" or "mission_control"; failures are logged.
  void SpacesControl(const std::string& action);

  // Per-connection reset: pointer state back to its initial values and temporary key
  // bindings removed.
  void resetForConnection();

  PointerState pointerState() const;
  InputBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<InputBackend> backend_;
  NowFunc now_;
  mutable std::mutex mu_;
  PointerState ptr_;
};

}  // namespace sd
