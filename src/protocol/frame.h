#pragma once
// The frame wire format and the skip gate. Every encoded picture leaves the client as an
// 8-byte header ("NTRS", big-endian sequence number, codec byte, key-frame flag) followed by
// the encoder's payload. This module has no dependencies beyond the standard library.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace sd::transport {

// Codec bytes, shared by the wire header, FrameMeta, the encoders and negotiation.
inline constexpr uint8_t kCodecJPEG = 0;
inline constexpr uint8_t kCodecH264 = 1;
inline constexpr uint8_t kCodecTileBatch = 2;

// "jpeg", "h264", "tilebatch"; "unknown" for any other byte.
std::string_view CodecName(uint8_t codec);

inline constexpr size_t kHeaderSize = 8;
using Header = std::array<uint8_t, kHeaderSize>;

// The eight header bytes for one frame.
Header EncodeHeader(uint16_t seq, uint8_t codec, bool keyframe);

// An encoder's output, shared read-only between the writer, the relay and the recorder.
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

struct FrameMeta {
  uint8_t Codec = 0;
  bool Keyframe = false;
  int64_t MonitorIndex = 0;
  int64_t ScreenW = 0, ScreenH = 0;  // captured display, global coordinates
  int64_t SendW = 0, SendH = 0;      // encoded picture, pixels
  int64_t OffsetX = 0, OffsetY = 0;  // display's top-left corner
  int64_t QualityLevel = 0;
  bool operator==(const FrameMeta&) const = default;
};

// One sent frame, passed by value; the payload is shared, not copied.
struct Frame {
  transport::Header Header{};
  Bytes Payload;
  uint64_t PTSMS = 0;  // ms from the session clock to the capture
  FrameMeta Meta;

  size_t payloadSize() const { return Payload ? Payload->size() : 0; }
  // A new byte sequence: header then payload, exactly what goes on the wire.
  std::vector<uint8_t> WireBytes() const;
};

// Identity of a captured picture's content and of the way it would be encoded.
struct FrameID {
  uint64_t Hash = 0;
  int64_t Monitor = 0;
  int64_t Scale = 0;
  int64_t Quality = 0;  // 0 with H.264
  int64_t Width = 0, Height = 0;
  bool operator==(const FrameID&) const = default;
};

// Receives every frame after it was written. Called on the send loop's thread; a sink that
// blocks holds up the loop.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void OnFrame(const Frame& f) = 0;
};

class NopSink final : public FrameSink {
 public:
  void OnFrame(const Frame&) override {}
};

// Keeps unchanged pictures off the wire, but lets one through every refresh interval.
// Owned by one send-loop run; not thread-safe.
class SkipGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SkipGate(Clock::duration refreshInterval) : refreshInterval_(refreshInterval) {}

  // Whether the picture with identity `id` is to be encoded and sent at `now`.
  bool ShouldSend(const FrameID& id, Clock::time_point now);
  // The next picture passes whatever its identity.
  void Invalidate() { haveLast_ = false; }

 private:
  Clock::duration refreshInterval_;
  bool haveLast_ = false;
  FrameID lastID_;
  Clock::time_point lastSentAt_{};
};

inline SkipGate NewSkipGate(SkipGate::Clock::duration refreshInterval) {
  return SkipGate(refreshInterval);
}

}  // namespace sd::transport
