#pragma once
// The platform side of input injection: small functions that each post one kind of event.
// The operations in control/input.h keep the pointer state on top of them. The X11
// implementation is in control/x11_input.h; tests may record the calls instead.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "control/keys.h"

namespace sd {

class InputBackend {
 public:
  virtual ~InputBackend() = default;

  // The current pointer position in desktop pixels; (0, 0) when it cannot be read.
  virtual std::pair<int, int> getCursorPosition() = 0;
  virtual void moveMouse(int x, int y) = 0;
  // Button events at (x, y); `right` picks the button. The click count is carried where
  // the platform has a field for it.
  virtual void mouseDown(int x, int y, bool right, int clickCount) = 0;
  virtual void mouseUp(int x, int y, bool right, int clickCount) = 0;
  virtual void mouseDrag(int x, int y, bool right) = 0;
  // One wheel event of `delta` lines; positive scrolls up (towards the top).
  virtual void scrollWheel(int delta) = 0;
  virtual void keyDown(KeySym32 key) = 0;
  virtual void keyUp(KeySym32 key) = 0;
  // Types the UTF-16 text as it is, with no modifiers added.
  virtual void typeUnicode(std::u16string_view units) = 0;
  // Called once after the last chunk of a text: waits until the server has taken it.
  virtual void finishText() {}
  // Forgets cached keyboard state (temporary key bindings); called per connection.
  virtual void resetKeyboard() {}

  // Desktop switching: `step` -1 for the previous desktop, +1 for the next.
  virtual Status switchDesktop(int step) = 0;
  // Opens the desktop's overview of windows and desktops.
  virtual Status openOverview() = 0;
};

}  // namespace sd
