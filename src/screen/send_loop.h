#pragma once
// The screen send loop: one run per share session captures the shared display over and
// over, skips unchanged pictures, scales and encodes the rest with the negotiated codec and
// hands every access unit to the frame sender. The quality level picks pace, scale and JPEG
// quality; stale and oversized units are kept off the wire.
//
// Thread contract: a run lives on its own thread ("sd-send"), started by the application
// and joined by it; the capture stream delivers into the source's mailbox from its own
// thread ("sd-capture"). Nothing else calls into a sendRun.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/clipboard_sync.h"
#include "protocol/frame.h"
#include "screen/encoder.h"
#include "screen/frame_sender.h"
#include "screen/source.h"
#include "telemetry/tracer.h"

namespace sd {

class App;
class ClientSession;
class shareSession;
class WSConn;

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
struct clockPair {
  Clock::time_point mono;
  std::chrono::system_clock::time_point wall;
};
// Whole ms from the session clock to the capture; 0 if the capture lies before it.
uint64_t presentationMS(Clock::time_point capturedAt, std::chrono::system_clock::time_point session,
                        const clockPair& now);

// A captured picture with its description (codec and key flag not yet known).
struct capturedPicture {
  capture::Frame pic;
  transport::FrameMeta meta;
  uint64_t ptsMS = 0;
};

// A screenshot while the boost is on and the source offers one, else the stream's newest.
Result<capture::Frame> acquireFrame(capture::Source& src, int index, bool boost);
Result<capturedPicture> captureFrame(capture::Source& src, int index, int scaleDiv, int level,
                                     bool h264, bool boost,
                                     std::chrono::system_clock::time_point session,
                                     const std::function<clockPair()>& now);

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

enum class codecMode { jpeg, tile, h264 };

// One run of the send loop (the state that belongs to the loop's task).
class sendRun {
 public:
  // A run of the share session `sess` on the connection session `client`; it ends with
  // either.
  sendRun(App& app, std::shared_ptr<shareSession> sess, std::shared_ptr<ClientSession> client);
  ~sendRun();
  sendRun(const sendRun&) = delete;
  sendRun& operator=(const sendRun&) = delete;

  // Starts the capture and iterates until the run ends.
  void run();

  // What handling one iteration's units came to.
  struct unitsOutcome {
    int produced = 0, sent = 0, dropped = 0;
    bool end = false;  // the run must end
    std::optional<transport::FrameMeta> lastSent;
  };
  // Stale and size checks, then sendFrame for each unit in order (step m), and the trace
  // send events of the sent ones (step n).
  unitsOutcome handleUnits(std::vector<encoder::EncodedAU>& units, codecMode mode, bool submit);

  int64_t skipRun() const { return skipRun_; }
  const staleEpisode& stale() const { return stale_; }
  double lastPipelineAgeMS() const { return lastPipelineAgeMS_; }
  // The tests' way to see that a drop invalidated the gate.
  transport::SkipGate& gate() { return gate_; }

 private:
  enum class step { next, end };
  step iterate();
  void pace(Clock::time_point iterStart, bool h264, Clock::duration interval);
  uint64_t hashOf(const capture::Frame& f, Clock::duration& took);
  // Takes the outcome of the metadata write still pending, if it has ended (or, with
  // `wait`, once it has); false when that write failed and the run must end.
  bool settleMetadata(bool wait);
  void closeH264();
  Clock::time_point now() const;

  App& app_;
  std::shared_ptr<shareSession> sess_;
  std::shared_ptr<ClientSession> client_;
  transport::SkipGate gate_;
  uint64_t seed_ = 0;
  std::unique_ptr<encoder::Encoder> h264_;
  int h264W_ = 0, h264H_ = 0;
  int lastMonitor_ = 0;
  uint64_t captureSeq_ = 0;
  int64_t skipRun_ = 0;
  staleEpisode stale_;
  int prevLevel_ = -1;
  double lastPipelineAgeMS_ = 0;
  std::optional<Clock::time_point> prevStart_;
  Clock::duration prevInterval_{};
  // The last hashed mailbox picture: the mailbox hands the same picture out again until a
  // newer one arrives, and that one need not be hashed twice.
  const Image* hashedImg_ = nullptr;
  Clock::time_point hashedAt_{};
  uint64_t hashedValue_ = 0;
  std::shared_ptr<Image> scratch_;
  std::vector<telemetry::SendEvent> sendEvents_;
  // The metadata of the last iteration that sent a frame, until its write's outcome is taken.
  std::optional<metadataWrite> pendingMeta_;
  // Clipboard watch of this run: empty at its start.
  clipboardWatch clip_;
};

}  // namespace sd
