#pragma once
// The WebRTC video path's peer connection: GStreamer's webrtcbin fed with H.264 access
// units (appsrc byte-stream/au -> h264parse -> rtph264pay -> webrtcbin, one send-only
// video track). The client offers; the operator answers through the control channel.
//
// Thread contract: New, CreateOffer, SetAnswer and Close are called by the connection's
// WebRTC start and teardown (any one thread at a time); WriteSample by the send loop.
// Each session runs a GLib main loop on a thread of its own ("sd-rtc") for the pipeline's
// bus and for the state callback: webrtcbin signals arrive on its streaming threads and
// only note what they saw there (a short leaf lock, a wake-up, a post to the loop), so the
// state callback never runs on a streaming thread nor under a lock of this object. No
// callback runs once Close has returned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sd::rtc {

// The track as the operator's viewer sees it.
inline constexpr std::string_view kMediaType = "video/H264";
inline constexpr std::string_view kTrackID = "video";
inline constexpr std::string_view kStreamID = "sorveldesk";
// The H.264 profile and level offered: constrained baseline 3.1 is what common answerers
// accept; a Main-profile stream decodes in all of them all the same.
inline constexpr std::string_view kOfferedProfileLevel = "42e01f";

struct Config {
  // The one STUN server: "host:port" (or "stun://host:port"); empty for none.
  std::string stunServer;
  // When not empty, ICE gathers on these local addresses only (a loopback peer needs
  // 127.0.0.1, which is otherwise never gathered).
  std::vector<std::string> localAddresses;
  // Bound on the wait for ICE gathering: an unreachable STUN server, or a machine without
  // usable interfaces, must not hold the offer longer; the offer then carries the
  // candidates gathered so far.
  std::chrono::milliseconds gatherLimit{4000};
};

class Session {
 public:
  // Makes the pipeline with the video track and starts it; fails when a GStreamer element
  // is missing or the pipeline does not start.
  static Result<std::unique_ptr<Session>> New(const Config& cfg);
  ~Session();  // Close()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the offer, sets it as the local description and waits (bounded by the config's
  // gather limit, and by `ctx`) for ICE gathering to complete; the SDP with every candidate
  // gathered by then (no trickling).
  Result<std::string> CreateOffer(const ContextPtr& ctx);
  // Applies the operator's answer as the remote description.
  Status SetAnswer(const std::string& sdp);
  // The callback for the peer connection's state ("new", "connecting", "connected",
  // "disconnected", "failed", "closed"), each change once. Runs on the session's loop
  // thread, and for the final "closed" on the thread that calls Close.
  void OnStateChange(std::function<void(const std::string&)> cb);
  // Writes one access unit (Annex B) as one sample; its time is the capture time, relative
  // to the first sample's. Taken only while the peer connection is connected (a peer that
  // connects later starts from the key frame its "connected" asks for). Never blocks: when
  // the pipeline lags, units are dropped.
  Status WriteSample(std::span<const uint8_t> au, std::chrono::steady_clock::time_point captured);
  // Ends the peer connection (reports "closed" if it was not already) and joins the loop.
  void Close();

  // Samples accepted by WriteSample so far.
  uint64_t samplesWritten() const;

  struct Impl;

 private:
  explicit Session(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The offer as sent: the stream and track ids replace whatever msid webrtcbin wrote, and the
// H.264 format line carries packetization-mode=1 and the offered profile-level-id.
std::string rewriteOffer(std::string_view sdp);

}  // namespace sd::rtc
