/*
 * Builds a frame's wire bytes and filters out repeated pictures.
 */
#include "protocol/frame.h"

#include <algorithm>

namespace sd::transport {

std::string_view CodecName(uint8_t codec) {
  switch (codec) {
    case kCodecJPEG:
      return "jpeg";
    case kCodecH264:
      return "h264";
    case kCodecTileBatch:
      return "tilebatch";
    default:
      return "unknown";
  }
}

// The sequence number goes high byte first: seq 258 becomes the bytes 1 and 2.
Header EncodeHeader(uint16_t seq, uint8_t codec, bool keyframe) {
  return Header{'N',
                'T',
                'R',
                'S',
                static_cast<uint8_t>(seq >> 8),
                static_cast<uint8_t>(seq & 0xFF),
                codec,
                static_cast<uint8_t>(keyframe ? 1 : 0)};
}

std::vector<uint8_t> Frame::WireBytes() const {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + payloadSize());
  out.insert(out.end(), Header.begin(), Header.end());
  if (Payload) out.insert(out.end(), Payload->begin(), Payload->end());
  return out;
}

bool SkipGate::ShouldSend(const FrameID& id, Clock::time_point now) {
  if (haveLast_ && id == lastID_) {
    if (refreshInterval_ <= Clock::duration::zero() || now - lastSentAt_ < refreshInterval_) {
      return false;
    }
  }
  // Skipped repeats never get here, so they do not postpone the refresh: with a 1 s interval, the
  // same picture at 0, 0.4 and 1.0 s passes first and last. A zero interval blocks repeats until
  // Invalidate or a different picture.
  haveLast_ = true;
  lastID_ = id;
  lastSentAt_ = now;
  return true;
}

}  // namespace sd::transport
