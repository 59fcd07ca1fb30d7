#pragma once
// The capture source: the latest picture of one display as an RGBA image with the time it
// was taken, plus the display list. Optional abilities (snapshot, output scaling, mailbox
// health, pacing, hashing, reduced copies) are virtual functions of the source with
// defaults for a source that lacks them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "protocol/rect.h"
#include "screen/image.h"

namespace sd::capture {

using Clock = std::chrono::steady_clock;

// A captured picture. For mailbox pictures the pixels stay untouched until the next
// Capture call; snapshots own their image. Hash is set by sources that hash as they
// capture (see Source::SetHashSeed), Reduced by sources that also scale (see
// Source::SetReducedSize).
// A picture made for a reader that sends only the reduced copy may come without Img: it
// then has the copy, and a Hash of the full-size picture with the reader's seed.
struct Frame {
  std::shared_ptr<const Image> Img;
  Clock::time_point CapturedAt{};
  ImageHash Hash;
  ScaledCopy Reduced;
};

// Display bounds in root-window pixels, minimum corner first.
// "capture: no frame available yet": try again at the next iteration. Compare with is().
const Error& errNoFrameAvailable();
// "capture: screen recording permission denied".
const Error& errScreenRecordingPermission();
// "capture: snapshots not supported": the source has no snapshot of its own.
const Error& errSnapshotUnsupported();

// How a source is made.
struct Options {
  // Whether streams and snapshots draw the pointer into the picture. Fixed for the source's
  // life: the operator is told once per connection how the pointer is shown.
  bool ShowsCursor = false;
};

// Thread contract: every function may be called from any thread. Capture has one reader at
// a time (the send loop): its pictures stay untouched only until that reader's next call. A
// snapshot's picture stays untouched for as long as anyone holds it. A source's own threads
// never call back into its callers.
//
// Abilities beyond the stream (snapshots, output scaling, reduced copies, pacing, hashing,
// mailbox figures) are virtual functions whose defaults say the source lacks them: a caller
// calls them on every source and gets the plain behaviour from one that has not got them.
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

  // Whether pictures have the pointer drawn in (see Options).
  virtual bool ShowsCursor() const { return false; }

  // One picture grabbed now, of display `index`, that the caller owns. Without the ability:
  // errSnapshotUnsupported, and the caller takes the stream's picture instead.
  virtual Result<Frame> CaptureSnapshot(int index);

  // Asks for pictures of w × h; (0, 0) asks for the display's own size. True when the source
  // scales; false (the default) when its pictures always have the display's size.
  virtual bool SetOutputSize(int w, int h);

  // The mailbox's health: the age a fresh picture had when it was taken (once per fresh
  // picture, nothing otherwise), and how many pictures were overwritten before anyone took
  // them. A source without a mailbox has neither: nothing and 0.
  virtual std::optional<Clock::duration> CheckoutAge();
  virtual uint64_t DroppedFrames();

  // A reader that takes pictures at times it knows in advance announces its next take, so
  // the stream grabs one picture shortly before it instead of grabbing at its full rate for
  // pictures nobody takes. A reader that stops announcing gets the full rate again. Ignored
  // by default.
  virtual void ExpectCapture(Clock::time_point at);

  // The reader's hash seed. A source that hashes each picture while it makes it, with this
  // seed, spares the reader reading the whole picture once more for its hash. Pictures made
  // before the seed was set, or with another one, carry another seed in Frame::Hash (0 from
  // a source that never hashes: the default). The source hashes the pixels as it holds them
  // (the X server's byte order, say): equal pictures get equal hashes, which need not be
  // hashImage of the picture handed out.
  virtual void SetHashSeed(uint64_t seed);

  // Asks for a smaller copy of each picture at the size the reader sends, scaled right
  // after each part of the picture is made instead of the reader reading the whole picture
  // once more. The copy, in Frame::Reduced, is exactly scaleImage of the picture at its own
  // size; a picture made before a size was asked for carries none, and so does every
  // picture of a source that makes no copies (the default). A reader that asks for a copy
  // sends nothing else, so once it has set its hash seed the source may leave the full-size
  // picture out (see Frame). Such a copy has the colours of scaleImage of the picture and
  // alpha 255 throughout, where the bilinear rounding of scaleImage may leave alpha a little
  // below. (0, 0): no copies. A size not smaller than the picture gets none.
  virtual void SetReducedSize(int w, int h);
};

}  // namespace sd::capture
