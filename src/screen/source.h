#pragma once
// The capture source: the latest picture of one display as an RGBA image with the time it
// was taken, plus the display list. Optional abilities (snapshot, output scaling, mailbox
// health, pacing, hashing, reduced copies) are separate interfaces that callers discover
// with dynamic_cast.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "screen/image.h"

namespace sd::capture {

using Clock = std::chrono::steady_clock;

// A captured picture. For mailbox pictures the pixels stay untouched until the next
// Capture call; snapshots own their image. Hash is set by sources that hash as they
// capture (see ContentHasher), Reduced by sources that also scale (see ReducedCopier).
// A picture made for a reader that sends only the reduced copy may come without Img: it
// then has the copy, and a Hash of the full-size picture with the reader's seed.
struct Frame {
  std::shared_ptr<const Image> Img;
  Clock::time_point CapturedAt{};
  ImageHash Hash;
  ScaledCopy Reduced;
};

// Display bounds in root-window pixels, minimum corner first.
struct Rect {
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  int Dx() const { return MaxX - MinX; }
  int Dy() const { return MaxY - MinY; }
  bool operator==(const Rect&) const = default;
};

// "capture: no frame available yet": try again at the next iteration. Compare with is().
const Error& errNoFrameAvailable();
// "capture: screen recording permission denied".
const Error& errScreenRecordingPermission();

class Source {
 public:
  virtual ~Source() = default;
  // Starts the stream for display `index`; succeeds at once when already started.
  virtual Status Start(int index) = 0;
  virtual void Stop() = 0;
  // The newest picture of display `index`.
  virtual Result<Frame> Capture(int index) = 0;
  virtual Result<Rect> DisplayBounds(int index) = 0;
  virtual int NumDisplays() = 0;
};

class SnapshotCapturer {
 public:
  virtual ~SnapshotCapturer() = default;
  virtual Result<Frame> CaptureSnapshot(int index) = 0;
};

class OutputScaler {
 public:
  virtual ~OutputScaler() = default;
  // (0, 0) asks for the display's own size.
  virtual void SetOutputSize(int w, int h) = 0;
};

class MailboxMetrics {
 public:
  virtual ~MailboxMetrics() = default;
  virtual std::pair<Clock::duration, bool> CheckoutAge() = 0;
  virtual uint64_t DroppedFrames() = 0;
};

// A reader that takes pictures at times it knows in advance announces its next take, so
// the stream grabs one picture shortly before it instead of grabbing at its full rate for
// pictures nobody takes. A reader that stops announcing gets the full rate again.
class CapturePacer {
 public:
  virtual ~CapturePacer() = default;
  virtual void ExpectCapture(Clock::time_point at) = 0;
};

// A source that hashes each picture while it makes it, with the reader's seed, so that the
// reader need not read the whole picture once more for its hash. Pictures made before the
// seed was set, or with another one, carry another seed in Frame::Hash. The source hashes
// the pixels as it holds them (the X server's byte order, say): equal pictures get equal
// hashes, which need not be hashImage of the picture handed out.
class ContentHasher {
 public:
  virtual ~ContentHasher() = default;
  virtual void SetHashSeed(uint64_t seed) = 0;
};

// A source that also makes a smaller copy of each picture at the size its reader sends,
// scaling each part of the picture right after making it instead of the reader reading the
// whole picture once more. The copy, in Frame::Reduced, is exactly scaleImage of the
// picture at its own size; a picture made before a size was asked for carries none. A
// reader that asks for a copy sends nothing else, so once it has set its hash seed (see
// ContentHasher) the source may leave the full-size picture out (see Frame). Such a copy
// has the colours of scaleImage of the picture and alpha 255 throughout, where the
// bilinear rounding of scaleImage may leave alpha a little below.
class ReducedCopier {
 public:
  virtual ~ReducedCopier() = default;
  // (0, 0): no copies. A size not smaller than the picture gets none.
  virtual void SetReducedSize(int w, int h) = 0;
};

// Process-wide: whether streams and snapshots draw the pointer into the picture. Set once
// at start from the cursor setting; later streams copy it.
void SetShowsCursor(bool on);
bool ShowsCursor();

}  // namespace sd::capture
