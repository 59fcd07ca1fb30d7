#pragma once
// The byte protocol spoken with the relay on QUIC streams: the join and its
// acknowledgement, the control lane (hello and hello-ack) served by the device side, and
// the video envelopes the client sends one per unidirectional stream. All integers are
// unsigned big-endian; protocol version 1 is the only one.
//
// Thread contract: the encoders and parsers are pure. A DeviceRouter serves one stream at a
// time on the relay session's accepting thread; HelloDone, HelloDoneChan and StreamAllowed
// may be read from any thread. FrameSender::SendFrame may be called from several threads at
// once: the envelope numbers are atomic and each frame goes on a stream of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "relay/quic_conn.h"

namespace sd::relaystream {

inline constexpr uint8_t kVersion = 1;

// Lanes: the first byte of a stream, or the lane field of an envelope.
inline constexpr uint8_t kLaneQCtrl = 1;
inline constexpr uint8_t kLaneTwo = 2;  // defined, carries no envelopes
inline constexpr uint8_t kLaneQVideoStream = 3;
inline constexpr uint8_t kLaneQVideoDgram = 4;
inline constexpr uint8_t kLaneFive = 5;  // defined, carries no envelopes

inline constexpr uint8_t kRoleDevice = 1;
inline constexpr uint8_t kRoleViewer = 2;

inline constexpr uint8_t kMsgHello = 1;
inline constexpr uint8_t kMsgHelloAck = 2;

inline constexpr uint8_t kCapQVideoStream = 0x02;
inline constexpr uint8_t kCapBit0 = 0x01;

inline constexpr size_t kEnvelopeHeaderSize = 22;

// Shared errors, compared by identity; the texts that carry details wrap them.
const Error& errVersionMismatch();
const Error& errUnknownLane();
const Error& errLaneNoEnvelopes();
const Error& errMirrorMismatch();
const Error& errInvalidRole();
const Error& errReservedCaps();
const Error& errDuplicateHello();
const Error& errHelloAckAtDevice();
const Error& errHelloFirst();
const Error& errEmptyToken();
const Error& errEmptyAttemptID();
const Error& errZeroLength();
// The clean end of a stream before a message (or a lane byte) began.
const Error& errEndOfStream();
// A stream that ended inside a length or a body.
const Error& errUnexpectedEnd();

// The join, the first bytes on the client's first bidirectional stream.
Result<std::vector<uint8_t>> MarshalJoin(uint8_t version, uint8_t role, std::string_view token,
                                         std::string_view attemptID);
// True for accepted, false for refused.
Result<bool> ParseJoinAck(std::span<const uint8_t> ack);

struct QCtrlMsg {
  uint8_t type = 0;
  std::vector<uint8_t> body;
};

// Reads exactly `buf.size()` bytes; errUnexpectedEnd when the stream ends first, and
// errEndOfStream when it ends before the first byte.
Status readFull(QuicStream& s, const ContextPtr& ctx, std::span<uint8_t> buf);

// One control message; errEndOfStream (unwrapped) at a clean end before it.
Result<QCtrlMsg> ReadQCtrlMsg(QuicStream& s, const ContextPtr& ctx);
// A control message from memory (for parsers that hold the whole lane): the message and the
// number of bytes it took; errEndOfStream for empty input.
Result<std::pair<QCtrlMsg, size_t>> ParseQCtrlMsg(std::span<const uint8_t> in);

struct Hello {
  uint8_t version = 0;
  uint8_t caps = 0;
};
Result<Hello> ParseHelloBody(std::span<const uint8_t> body);
// 00 03 02 version caps.
Result<std::vector<uint8_t>> MarshalHelloAck(uint8_t version, uint8_t caps);

class QCtrlDevice {
 public:
  static Result<QCtrlDevice> New(uint8_t localCaps);

  // The reply to write (none for messages that need none).
  Result<std::optional<std::vector<uint8_t>>> HandleMsg(uint8_t type,
                                                        std::span<const uint8_t> body);
  bool established() const { return established_; }
  uint8_t localCaps() const { return localCaps_; }
  uint8_t peerCaps() const { return peerCaps_; }

 private:
  uint8_t localCaps_ = 0;
  bool established_ = false;
  uint8_t peerCaps_ = 0;
};

class DeviceRouter {
 public:
  static Result<std::unique_ptr<DeviceRouter>> New(uint8_t localCaps);

  // Serves one bidirectional stream the relay opened; errEndOfStream when it ended before
  // its lane byte.
  Status HandleStream(QuicStream& s, const ContextPtr& ctx);

  bool HelloDone() const { return helloDone_.load(); }
  const Signal& HelloDoneChan() const { return helloDoneCh_; }
  // Hello done, and the qvideo-stream bit in both sides' caps.
  bool StreamAllowed() const;
  uint8_t localCaps() const;
  uint8_t peerCaps() const;

 private:
  explicit DeviceRouter(QCtrlDevice d) : qctrl_(d) {}
  mutable std::mutex mu_;  // guards qctrl_ against the readers of its caps
  QCtrlDevice qctrl_;
  std::atomic<bool> helloDone_{false};
  Signal helloDoneCh_;
};

struct Envelope {
  uint8_t version = kVersion;
  uint8_t lane = kLaneQVideoStream;
  uint64_t seq = 0;
  uint16_t frameSeq = 0;
  uint8_t codec = 0;
  uint8_t flags = 0;
  uint64_t pts = 0;
  std::span<const uint8_t> payload;  // the whole frame, header included
};

// Checks the envelope and lays it out: the 22-byte header, then the payload.
Result<std::vector<uint8_t>> EncodeEnvelope(const Envelope& e);
// Parses and checks an envelope; the payload views `in`.
Result<Envelope> DecodeEnvelope(std::span<const uint8_t> in);
// The envelope of a frame (header copies taken from its bytes 4 to 7).
Result<Envelope> EnvelopeForFrame(uint8_t lane, uint64_t seq, std::span<const uint8_t> frame,
                                  uint64_t pts);

class LaneStreamOpener {
 public:
  virtual ~LaneStreamOpener() = default;
  // A new unidirectional stream of our own.
  virtual Result<QuicStreamPtr> OpenLaneStream(const ContextPtr& ctx) = 0;
};

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual Status SendDatagram(std::span<const uint8_t> data) = 0;
};

class FrameSender {
 public:
  FrameSender(std::shared_ptr<LaneStreamOpener> streams, std::shared_ptr<DatagramSender> dgrams)
      : streams_(std::move(streams)), dgrams_(std::move(dgrams)) {}

  // Sends one frame on `lane`; the envelope number it got (0 when none was taken) and the
  // first error.
  std::pair<uint64_t, Status> SendFrame(const ContextPtr& ctx, uint8_t lane,
                                        std::span<const uint8_t> frame, uint64_t ptsMS);

 private:
  std::shared_ptr<LaneStreamOpener> streams_;
  std::shared_ptr<DatagramSender> dgrams_;
  std::atomic<uint64_t> streamSeq_{0};
  std::atomic<uint64_t> dgramSeq_{0};
};

}  // namespace sd::relaystream
