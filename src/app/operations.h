#pragma once
// The operator's "Operation" commands: remote input ("key", "mouse", "scroll", "spaces",
// "clipboard") passes the consent gate and is injected; "caps", "decode-fail", "quality"
// and "tile-reset" steer the screen pipeline. Pointer coordinates of the viewer are mapped
// onto the shared display.

#include <string>

#include "protocol/frame.h"
#include "protocol/rect.h"

namespace sd {

class App;
struct Message;

// Interprets one "Operation" message with a non-empty "cmd". Runs on the control
// channel's reader task; only "spaces" and the capability reply run on tasks of their own.
void handleCmdOperation(App& app, const Message& m);

struct InputPoint {
  int x = 0;
  int y = 0;
  bool ok = false;  // false: the pointer is not moved
};

// The desktop point of a pointer command on the shared display.
InputPoint resolveOperationPoint(App& app, const Message& m);

// The pure mapping: `bounds` is the display rectangle (max exclusive), `meta` gives the
// size the frame was sent at. "send" (or empty) maps frame pixels corner to corner,
// "normalized" maps [0, 1]; results are rounded half away from zero and clamped to the
// display.
InputPoint resolveInputPoint(const Message& m, const capture::Rect& bounds,
                             const transport::FrameMeta& meta);

// Key names after the operator-side aliases ("Convert" → "henkan", ...) and the rule
// that "ctrl" is the shortcut modifier ("command").
std::string normalizeKeyName(const std::string& key);

// Wheel lines for a scroll "delta": delta/100 truncated, at least one line in the
// delta's direction, at most 10; 0 for a delta that is not a number.
int scrollLines(double delta);

}  // namespace sd
