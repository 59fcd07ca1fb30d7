#pragma once
// One connection of the control channel, from the dial to the close, and what lives and
// dies with it: the connection and its context, the task runner of its periodic and
// deferred work, the codec negotiation, the telemetry collector, the frame numbers, the
// metadata of the last sent frame, the consent notifier and the WebRTC session. The process-wide
// part (the consent gate, capture, encoders, window, settings) stays with the App.
//
// Thread contract: the connection driver ("sd-driver") makes a session once its dial
// succeeded and publishes it in the App; the send run, the session's own runner ("sd-conn")
// and the read loop's handlers use it from their threads. The members marked const are
// fixed at creation and read without a lock; the rest are guarded by the session's own
// lock, which is taken last (never hold it across a call into anything else).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/task_runner.h"
#include "protocol/frame.h"
#include "protocol/ws_conn.h"
#include "relay/relay_route.h"
#include "screen/negotiate.h"
#include "telemetry/collector.h"

namespace sd::rtc {
class Session;
}

namespace sd {

class consentNotifier;

// Work of a connection waits in a queue of this many tasks; more are dropped.
inline constexpr size_t kConnTaskQueue = 32;

class ClientSession {
 public:
  ClientSession(WSConnPtr conn, ContextPtr ctx, std::shared_ptr<negotiate::Machine> nego,
                std::shared_ptr<telemetry::Collector> tele);
  // Ends the session and stops its runner (never from the runner's own thread).
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  const WSConnPtr conn;
  const ContextPtr ctx;
  const std::shared_ptr<negotiate::Machine> nego;
  const std::shared_ptr<telemetry::Collector> tele;

  // Runs `fn` on the session's runner, one task at a time; false once the session has
  // ended or while its queue is full.
  bool post(std::move_only_function<void()> fn);
  TaskRunner& tasks() { return tasks_; }

  // The session's sending is over (the read loop ended, the server refused, shutdown): the
  // send run and the periodic tasks stop at their next check.
  void end();
  bool ended() const;
  // Stops the runner: the running task finishes (its writes fail once the connection is
  // closed) and queued ones are dropped. Called by the driver after closing.
  void stopTasks();

  // The consent notifier of this connection (set once the session is published).
  void setNotifier(std::shared_ptr<consentNotifier> n);
  std::shared_ptr<consentNotifier> notifier() const;

  // The relay route of this connection (its trial, relay session, route switch and tee);
  // set once before the session is published, stopped by the driver at teardown.
  void setRelay(std::shared_ptr<RelayRoute> r);
  std::shared_ptr<RelayRoute> relay() const;

  // The frame number of the next frame written (wraps at 65536).
  uint16_t takeSeq();
  uint16_t peekSeq() const;
  void setSeq(uint16_t next);

  // The metadata of the last sent frame, none before the first, and when metadata last
  // went out (monotonic; zero before the first).
  struct MetaRecord {
    std::optional<transport::FrameMeta> last;
    Clock::time_point sentAt{};
  };
  MetaRecord meta() const;
  void setLastMeta(const transport::FrameMeta& m);
  void setMetaSent(Clock::time_point at);

  // The WebRTC path of this connection: at most one start, whose peer connection is kept
  // only while the connection is live. beginWebRTC marks the start (false when one began
  // before or the path has ended); `startCtx` is cancelled when the path ends. storeWebRTC
  // keeps the started session, or refuses it (false: the caller closes it) once the path
  // has ended. takeWebRTC ends the path: it hands back the session to close (outside every
  // lock) and cancels a start still under way.
  bool beginWebRTC(ContextPtr startCtx);
  bool storeWebRTC(std::shared_ptr<rtc::Session> s);
  std::shared_ptr<rtc::Session> webrtc() const;
  std::shared_ptr<rtc::Session> takeWebRTC();
  // The key-frame wish of a freshly connected WebRTC peer: set by the peer connection's
  // state callback (through the flag itself, so that the callback holds no session), kept
  // until the send loop submits an H.264 picture as a key frame.
  const std::shared_ptr<std::atomic<bool>>& keyframeWish() const { return rtcWantKey_; }

 private:
  mutable std::mutex mu_;
  bool ended_ = false;
  uint16_t seq_ = 0;
  MetaRecord meta_;
  std::shared_ptr<consentNotifier> notifier_;
  bool rtcBegun_ = false, rtcEnded_ = false;
  ContextPtr rtcStart_;
  std::shared_ptr<rtc::Session> rtc_;
  const std::shared_ptr<std::atomic<bool>> rtcWantKey_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RelayRoute> relay_;
  TaskRunner tasks_;
};

using ClientSessionPtr = std::shared_ptr<ClientSession>;

// Runs `tick` on `r` at `first` and then every `period` after the previous due time, while
// the session lives (not ended, its context not done) and until `tick` returns false. The
// task holds the session weakly: a runner never keeps its own session alive.
void repeatWhileLive(TaskRunner& r, const ClientSessionPtr& s, Clock::time_point first,
                     Clock::duration period, std::function<bool(ClientSession&)> tick);

}  // namespace sd
