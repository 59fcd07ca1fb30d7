/*
 * Carries each picture's metadata around the encoder: a FrameInput is reduced to a record without
 * pixels, queued, and copied onto the output unit that matches it. Matching is by position alone,
 * so each unit needs one earlier push.
 */
#include "screen/encoder.h"

namespace sd::encoder {

frameMeta frameMeta::from(const FrameInput& in) {
  return frameMeta{in.CaptureSeq, in.CapturedAt, in.ScaleDur, in.submitAt,
                   in.FrameID,    in.PTSMS,      in.Meta};
}

void metaFIFO::push(const frameMeta& m) {
  // Also true for the initial empty ring, so the modulo below never divides by zero.
  if (count_ == ring_.size()) {
    // Grow and unwrap so that the oldest record sits at index 0.
    std::vector<frameMeta> bigger(ring_.empty() ? 4 : ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(bigger);
    head_ = 0;
  }
  // With 4 slots, head_ 3 and count_ 2, this writes slot 1.
  ring_[(head_ + count_) % ring_.size()] = m;
  ++count_;
}

Status metaFIFO::attach(EncodedAU& au) {
  if (count_ == 0) {
    return fail(
        "encoder: AU drained but metadata FIFO is empty (submit order must equal output order; "
        "B-frames not allowed)");
  }
  const frameMeta& m = ring_[head_];
  au.CaptureSeq = m.captureSeq;
  au.CapturedAt = m.capturedAt;
  au.ScaleDur = m.scaleDur;
  au.submitAt = m.submitAt;
  au.FrameID = m.frameID;
  au.PTSMS = m.ptsMS;
  au.Meta = m.meta;
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return {};
}

// Keeps the ring's storage for reuse.
void metaFIFO::reset() {
  head_ = 0;
  count_ = 0;
}

}  // namespace sd::encoder
