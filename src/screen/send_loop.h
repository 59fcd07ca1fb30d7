#pragma once
// The steps of the screen send loop (the run itself is the App's, app/send_run.h): the
// quality table, capture and scaling of one picture, encoding into access units, pacing, and
// the stale and size guards that keep units off the wire.
//
// Thread contract: plain functions and values; the send run calls them on its own thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/frame.h"
#include "screen/encoder.h"
#include "screen/source.h"

namespace sd {

// One row of the quality table.
struct qualityParams {
  Clock::duration interval;  // pace of JPEG and tile batches
  int jpegQuality;
  int scaleDiv;  // JPEG only
  bool operator==(const qualityParams&) const = default;
};
// Level 0 (best) to 3; any other level behaves as 3.
qualityParams qualityFor(int level);

// Largest side 2560, both sides even, at least 2.
std::pair<int, int> cappedH264Size(int w, int h);

// Whether a unit captured at `capturedAt` is too old to send at `now`. A threshold of zero
// or less turns the guard off; a unit without a capture time is never stale.
bool isStaleAU(Clock::time_point capturedAt, Clock::time_point now, Clock::duration threshold);

// Units above 9 MiB are dropped; exactly 9 MiB is sent.
inline constexpr size_t kMaxAUBytes = 9 * 1024 * 1024;
inline bool AUExceedsLimit(size_t payloadBytes) {
  return payloadBytes > kMaxAUBytes;
}

// H.264 is paced in 33.3 ms slots, the others by a fixed sleep of the level's interval.
inline constexpr Clock::duration kH264Slot = std::chrono::nanoseconds(33'333'333);
Clock::duration paceRemaining(Clock::time_point iterStart, Clock::time_point now, bool h264,
                              Clock::duration interval);

// Only the first stale drop of a run of them is logged; the rest are counted.
struct staleEpisode {
  bool active = false;
  int64_t suppressed = 0;
  // A stale drop: true when it opens the episode (log it), false when it is suppressed.
  bool onStale();
  // A unit was sent: the suppressed count of the episode that ended, or none.
  std::optional<int64_t> onFresh();
};

// The wall clock and the monotonic clock read at the same moment.
struct ClockPair {
  Clock::time_point mono;
  std::chrono::system_clock::time_point wall;
};
// Whole ms from the session clock to the capture; 0 if the capture lies before it.
uint64_t presentationMS(Clock::time_point capturedAt, std::chrono::system_clock::time_point session,
                        const ClockPair& now);

// A captured picture with its description (codec and key flag not yet known).
struct CapturedPicture {
  capture::Frame pic;
  transport::FrameMeta meta;
  uint64_t ptsMS = 0;
};

// A screenshot while the boost is on and the source offers one, else the stream's newest.
Result<capture::Frame> acquireFrame(capture::Source& src, int index, bool boost);
Result<CapturedPicture> captureFrame(capture::Source& src, int index, int scaleDiv, int level,
                                     bool h264, bool boost,
                                     std::chrono::system_clock::time_point session,
                                     const std::function<ClockPair()>& now);

// The picture at the send size: itself when it already has it, the source's reduced copy
// when that has it, else a bilinear copy made in `scratch` (reused while nobody else holds
// it); null for a picture without its full-size image and without a copy of that size.
std::shared_ptr<const Image> scaleFrame(const capture::Frame& f, int w, int h,
                                        std::shared_ptr<Image>& scratch);

// Runs one picture (or none, to collect what an asynchronous encoder still holds) through
// an encoder. pumpFrame is the branch for encoders with the asynchronous interface.
Result<std::vector<encoder::EncodedAU>> pumpFrame(const Context& ctx, encoder::AsyncEncoder& enc,
                                                  const encoder::FrameInput* in);
Result<std::vector<encoder::EncodedAU>> produceAUs(const Context& ctx, encoder::Encoder& enc,
                                                   const encoder::FrameInput* in);

// Makes the H.264 encoder for a send size and bit rate; the loop treats failure like an
// encoder that failed to start.
using H264Factory =
    std::function<Result<std::unique_ptr<encoder::Encoder>>(int w, int h, int bitsPerSecond)>;
inline constexpr int kH264BitRate = 8'000'000;

enum class CodecMode { jpeg, tile, h264 };

}  // namespace sd
