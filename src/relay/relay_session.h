#pragma once
// The relay session: the join on a QUIC connection the route trial reached, then the
// connection kept open, the relay's control streams served, and a frame sender that puts
// each video frame on a unidirectional stream of its own. Also the verification tee, which
// mirrors the newest WebSocket frame onto the relay, best effort.
//
// Thread contract: RelaySession::Start starts the session's run thread ("sd-relay-run",
// with its watch thread "sd-relay-watch"), which ends when the context ends, the hello
// window passes without a hello, the relay closes or sends something the router refuses.
// Every accessor may be called from any thread. The destructor waits for the run thread;
// nothing the session runs holds a reference to it. qvideoTee runs one thread
// ("sd-relay-tee"); Offer never blocks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "relay/quic_conn.h"
#include "relay/relay_stream.h"

namespace sd {

inline constexpr std::chrono::seconds kRelayJoinLimit{5};
inline constexpr std::chrono::seconds kRelayHelloLimit{30};
inline constexpr std::chrono::seconds kQVideoWriteLimit{5};

inline constexpr const char* kJoinEstablished = "established";
inline constexpr const char* kJoinRejected = "rejected";
inline constexpr const char* kJoinTimeout = "timeout";
inline constexpr const char* kJoinSkipped = "skipped";

struct relayJoinResult {
  std::string result;
  std::optional<Error> err;
  QuicStreamPtr stream;  // the join stream, left open once established
};

// "timeout" or "rejected" for an error of the join.
std::string classifyJoinErr(const ContextPtr& ctx, const Error& err);

// Opens a bidirectional stream, writes the join (version 1, device role, `token`,
// `attemptID`) and reads the 2-byte acknowledgement, all within `limit`.
relayJoinResult runRelayJoin(const ContextPtr& ctx, const QuicConnPtr& conn,
                             const std::string& token, const std::string& attemptID,
                             Clock::duration limit = kRelayJoinLimit);

class RelaySession {
 public:
  // A hello limit of zero or less means kRelayHelloLimit.
  static Result<std::shared_ptr<RelaySession>> Start(ContextPtr ctx, QuicConnPtr conn,
                                                     uint8_t localCaps, Clock::duration helloLimit);
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  const Signal& Done() const { return done_; }
  std::optional<Error> Err() const;
  bool HelloDone() const { return router_->HelloDone(); }
  const Signal& HelloDoneChan() const { return router_->HelloDoneChan(); }
  bool QVideoStreamAgreed() const { return router_->StreamAllowed(); }
  uint8_t peerCaps() const { return router_->peerCaps(); }
  relaystream::FrameSender& sender() { return *sender_; }
  std::shared_ptr<relaystream::FrameSender> senderPtr() const { return sender_; }

  // Keeps the join stream open for the session's life.
  void holdJoinStream(QuicStreamPtr s);

  // Waits until the hello is done or the session has ended; true for the hello.
  bool waitHelloOrDone() const;

 private:
  RelaySession(ContextPtr ctx, QuicConnPtr conn, std::unique_ptr<relaystream::DeviceRouter> r,
               Clock::duration helloLimit);
  void run();
  void watch();
  void setErr(const Error& e);

  const ContextPtr ctx_;
  const QuicConnPtr conn_;
  const std::unique_ptr<relaystream::DeviceRouter> router_;
  const std::shared_ptr<relaystream::FrameSender> sender_;
  const Clock::duration helloLimit_;
  Signal done_;

  mutable std::mutex mu_;  // guards closeErr_ and joinStream_
  std::optional<Error> closeErr_;
  QuicStreamPtr joinStream_;

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool watchStop_ = false;

  std::thread thread_;
};

using RelaySessionPtr = std::shared_ptr<RelaySession>;

// Sends the newest offered frame over the relay until `done` closes (or close is called).
class qvideoTee {
 public:
  // Runs `send` for each frame taken; `bracket` runs a send inside the consent gate's send
  // bracket and returns false (without running it) when the gate refuses.
  using Bracket = std::function<bool(const std::function<void()>&)>;
  // `done` may alias its session, which it then keeps alive.
  qvideoTee(std::shared_ptr<relaystream::FrameSender> sender, std::shared_ptr<const Signal> done,
            Bracket bracket);
  ~qvideoTee();
  qvideoTee(const qvideoTee&) = delete;
  qvideoTee& operator=(const qvideoTee&) = delete;

  // Copies the frame (its wire bytes) as the newest one, replacing one not yet sent.
  void Offer(std::span<const uint8_t> wire, uint64_t pts);
  // Ends the tee's thread; a frame waiting is dropped.
  void close();

  // Frames sent and frames dropped because the gate refused them.
  uint64_t sent() const { return sent_.load(); }
  uint64_t refused() const { return refused_.load(); }

 private:
  std::optional<std::pair<std::vector<uint8_t>, uint64_t>> take();
  void run();

  std::shared_ptr<relaystream::FrameSender> sender_;
  std::shared_ptr<const Signal> done_;
  Bracket bracket_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool kick_ = false;
  bool closed_ = false;
  std::optional<std::vector<uint8_t>> latest_;
  uint64_t pts_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> refused_{0};
  std::thread thread_;
};

std::shared_ptr<qvideoTee> startQVideoTee(std::shared_ptr<relaystream::FrameSender> sender,
                                          std::shared_ptr<const Signal> done,
                                          qvideoTee::Bracket bracket);

}  // namespace sd
