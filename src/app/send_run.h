#pragma once
// One run of the screen send loop: captures the shared display over and over, skips
// unchanged pictures, scales and encodes the rest with the negotiated codec and hands every
// access unit to the App's frame sending. Its steps are in screen/send_loop.h.
//
// Thread contract: a run lives on its own thread ("sd-send"), started by the App and joined
// by it; the capture stream delivers into the source's mailbox from its own thread
// ("sd-capture"). Nothing else calls into a SendRun.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "control/clipboard_sync.h"
#include "screen/frame_sender.h"
#include "screen/send_loop.h"
#include "telemetry/tracer.h"

namespace sd {

class App;
class ClientSession;
class shareSession;
namespace rtc {
class Session;
}

// One run of the send loop (the state that belongs to the loop's task).
class SendRun {
 public:
  // A run of the share session `sess` on the connection session `client`; it ends with
  // either.
  SendRun(App& app, std::shared_ptr<shareSession> sess, std::shared_ptr<ClientSession> client);
  ~SendRun();
  SendRun(const SendRun&) = delete;
  SendRun& operator=(const SendRun&) = delete;

  // Starts the capture and iterates until the run ends.
  void run();

  // What handling one iteration's units came to.
  struct UnitsOutcome {
    int produced = 0, sent = 0, dropped = 0;
    bool end = false;  // the run must end
    std::optional<transport::FrameMeta> lastSent;
  };
  // Stale and size checks, then sendFrame for each unit in order (step m), and the trace
  // send events of the sent ones (step n).
  UnitsOutcome handleUnits(std::vector<encoder::EncodedAU>& units, CodecMode mode, bool submit);

  int64_t skipRun() const { return skipRun_; }
  const staleEpisode& stale() const { return stale_; }
  double lastPipelineAgeMS() const { return lastPipelineAgeMS_; }
  // The tests' way to see that a drop invalidated the gate.
  transport::SkipGate& gate() { return gate_; }

 private:
  enum class Step { next, end };
  Step iterate();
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
  std::optional<MetadataWrite> pendingMeta_;
  // Clipboard watch of this run: empty at its start.
  ClipboardWatch clip_;
  // The connection's WebRTC session as read at this iteration's start (none while the path
  // is off or not yet connected to an offer): H.264 units are copied to it.
  std::shared_ptr<rtc::Session> rtc_;
  // The last H.264 submit answered a WebRTC peer's key-frame wish: the next one follows it
  // even on a still screen.
  bool rtcFollowUp_ = false;
};

}  // namespace sd
