#pragma once
// What the send loop hands to an encoder and gets back, and the two encoder interfaces.
// Synchronous encoders also offer the asynchronous form, so the loop drives all alike.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/frame.h"
#include "screen/image.h"

namespace sd::encoder {

using Clock = std::chrono::steady_clock;

// One picture handed to an encoder, already at the send size.
struct FrameInput {
  std::shared_ptr<const Image> Img;
  uint64_t CaptureSeq = 0;
  Clock::time_point CapturedAt{};
  Clock::duration ScaleDur{};
  transport::FrameID FrameID;
  uint64_t PTSMS = 0;
  transport::FrameMeta Meta;  // Codec and Keyframe are filled by the encoder
  bool ForceKey = false;
  Clock::time_point submitAt{};
};

// One access unit (one frame's payload) leaving an encoder.
struct EncodedAU {
  transport::Bytes Payload;
  bool Keyframe = false;
  uint64_t PTSMS = 0;
  Clock::time_point CapturedAt{};
  Clock::duration ScaleDur{};
  Clock::duration EncodeDur{};
  uint64_t CaptureSeq = 0;
  transport::FrameID FrameID;
  transport::FrameMeta Meta;
  Clock::time_point submitAt{};
};

// What an encoder keeps of a submitted picture until its output is produced.
struct frameMeta {
  uint64_t captureSeq = 0;
  Clock::time_point capturedAt{};
  Clock::duration scaleDur{};
  Clock::time_point submitAt{};
  transport::FrameID frameID;
  uint64_t ptsMS = 0;
  transport::FrameMeta meta;

  static frameMeta from(const FrameInput& in);
};

// Matches outputs to inputs strictly in order. A ring on a vector, so steady use does not
// allocate.
class metaFIFO {
 public:
  void push(const frameMeta& m);
  // Takes the oldest record and copies its fields into `au`; an error when empty.
  Status attach(EncodedAU& au);
  void reset();
  size_t len() const { return count_; }

 private:
  std::vector<frameMeta> ring_;
  size_t head_ = 0, count_ = 0;
};

struct Encoded {
  transport::Bytes payload;
  bool keyframe = false;
};

class AsyncEncoder;

class Encoder {
 public:
  virtual ~Encoder() = default;
  // The asynchronous interface, when this encoder has one (its units then come from
  // Submit and Drain instead of Encode).
  virtual AsyncEncoder* async() { return nullptr; }
  virtual Result<Encoded> Encode(const Image& img) = 0;
  virtual uint8_t Codec() const = 0;
  virtual void RequestKeyframe() = 0;
  virtual void SetBitrate(int bitsPerSecond) = 0;
  virtual Status Close() = 0;
};

class AsyncEncoder {
 public:
  virtual ~AsyncEncoder() = default;
  virtual Status Submit(const FrameInput& in) = 0;
  // The units produced since the last call, in submit order; the context's error if it is
  // already done (the units then stay queued).
  virtual Result<std::vector<EncodedAU>> Drain(const Context& ctx) = 0;
  virtual void RequestKeyframe() = 0;
  virtual void SetBitrate(int bitsPerSecond) = 0;
  virtual Status Close() = 0;
};

}  // namespace sd::encoder
