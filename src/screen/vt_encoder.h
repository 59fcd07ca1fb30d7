#pragma once
// The H.264 encoder (codec byte 1) over the native layer (screen/vt_native.h): pictures are
// submitted as they come and their units drained later, each converted to Annex B with the
// parameter sets in front of every key frame and paired with its picture's metadata by the
// time both carry.
//
// Thread contract: every call comes from the send loop's thread and is serialised by the
// encoder's lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "screen/encoder.h"
#include "screen/vt_native.h"

namespace sd::encoder {

class vtEncoder final : public Encoder, public AsyncEncoder {
 public:
  vtEncoder(vtStatePtr enc, int width, int height);
  ~vtEncoder() override;

  AsyncEncoder* async() override { return this; }
  Status Submit(const FrameInput& in) override;
  Result<std::vector<EncodedAU>> Drain(const Context& ctx) override;
  Result<Encoded> Encode(const Image& img) override;
  uint8_t Codec() const override { return 1; }
  void RequestKeyframe() override;
  void SetBitrate(int bitsPerSecond) override;
  Status Close() override;

  int width() const { return width_; }
  int height() const { return height_; }
  // Units the ring let go because they were not drained in time.
  uint64_t ringDropped();
  // Whether the next submitted picture will be made a key frame.
  bool keyframePending();

 private:
  struct unit {
    std::vector<uint8_t> bytes;
    bool keyframe = false;
    int64_t pts = 0;
  };
  // Submits `img` as a key frame when `force` or the wish says so, and ends the wish once it
  // is in; `pts` receives the picture's time. mu_ held.
  Status submitLocked(const Image& img, bool force, int64_t* pts);
  // One unit from the ring in Annex B form (none when the ring is empty); mu_ held.
  Result<std::optional<unit>> drainOne();
  Status rgbaSource(const Image& img) const;

  std::mutex mu_;
  vtStatePtr enc_;
  const int width_, height_;
  bool forceKF_ = false;
  metaFIFO fifo_;
  std::deque<int64_t> fifoPts_;  // the time of each picture in fifo_, in order
  int64_t nextPts_ = 0;          // the time the next drained unit should carry
  bool awaitKey_ = false;        // a unit was lost: nothing but a key frame may follow
};

// Makes an encoder for w x h (each rounded down to even) at `bitRate` bits per second
// (3,000,000 when not positive).
Result<std::unique_ptr<Encoder>> newVTEncoder(int w, int h, int bitRate,
                                              const H264Options& opts = {});

}  // namespace sd::encoder
