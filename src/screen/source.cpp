#include "screen/source.h"

namespace sd::capture {

const Error& errNoFrameAvailable() {
  static const Error e("capture: no frame available yet");
  return e;
}

const Error& errScreenRecordingPermission() {
  static const Error e("capture: screen recording permission denied");
  return e;
}

const Error& errSnapshotUnsupported() {
  static const Error e("capture: snapshots not supported");
  return e;
}

// What a source without the ability does.

Result<Frame> Source::CaptureSnapshot(int) {
  return fail(errSnapshotUnsupported());
}

bool Source::SetOutputSize(int, int) {
  return false;
}

std::optional<Clock::duration> Source::CheckoutAge() {
  return std::nullopt;
}

uint64_t Source::DroppedFrames() {
  return 0;
}

void Source::ExpectCapture(Clock::time_point) {}

void Source::SetHashSeed(uint64_t) {}

void Source::SetReducedSize(int, int) {}

}  // namespace sd::capture
