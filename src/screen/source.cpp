#include "screen/source.h"

#include <atomic>

namespace sd::capture {

namespace {
std::atomic<bool> showsCursor{false};
}

const Error& errNoFrameAvailable() {
  static const Error e("capture: no frame available yet");
  return e;
}

const Error& errScreenRecordingPermission() {
  static const Error e("capture: screen recording permission denied");
  return e;
}

void SetShowsCursor(bool on) {
  showsCursor.store(on);
}
bool ShowsCursor() {
  return showsCursor.load();
}

}  // namespace sd::capture
