/*
 * Turns the relay's byte protocol into checked values and back, and runs the device's half of it
 * over QUIC streams. Incoming control bytes pass from readFull through ReadQCtrlMsg to
 * DeviceRouter::HandleStream, which steps a QCtrlDevice under the router's mutex and writes back
 * the reply it returns. Outgoing frames pass through EnvelopeForFrame and EncodeEnvelope before
 * SendFrame touches the transport, so a malformed frame opens no stream. The hello has to come
 * first on the control lane, and StreamAllowed stays false until it has been answered.
 */
#include "relay/relay_stream.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace sd::relaystream {
namespace {

// The function-local static is built once, on first use and thread-safely, so callers of one
// function share one object and comparison by identity works.
#define SD_SHARED_ERROR(name, text) \
  const Error& name() {             \
    static const Error e(text);     \
    return e;                       \
  }

// The largest length a 16-bit prefix can hold; without this bound the casts in MarshalJoin would
// write a length of 65536 as 00 00.
constexpr size_t kMaxField = 65535;

Error detail(const Error& base, const std::string& what) {
  return Error(fmt::format("{}: {}", base.message(), what), base);
}

// Separates lanes that exist but carry no envelopes (2 gives errLaneNoEnvelopes) from unknown
// numbers (9 gives errUnknownLane). Callers handle lanes 3 and 4 first, since this function would
// report those as unknown.
Error laneError(uint8_t lane) {
  if (lane == kLaneQCtrl || lane == kLaneTwo || lane == kLaneFive) {
    return detail(errLaneNoEnvelopes(), fmt::format("lane 0x{:02x}", lane));
  }
  return detail(errUnknownLane(), fmt::format("lane 0x{:02x}", lane));
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
  // The shift is a signed int so that the loop can end by going below zero; 56 down to 0 gives
  // eight bytes, highest first.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Reads b[0] to b[7] without a size check, so the caller must pass at least 8 bytes.
uint64_t get64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// The length prefix counts the type byte and the body but not itself: 00 03 01 01 02 gives type 1,
// body 01 02 and 5 bytes used. The errors match those of ReadQCtrlMsg, the stream version.
Result<std::pair<QCtrlMsg, size_t>> splitQCtrl(std::span<const uint8_t> in) {
  if (in.empty()) return fail(errEndOfStream());
  if (in.size() < 2) {
    return fail(Error::wrap("relaystream: read qctrl msg length", errUnexpectedEnd()));
  }
  const size_t len = (size_t(in[0]) << 8) | in[1];
  if (len == 0) return fail(errZeroLength());
  // The subtraction cannot wrap, because inputs shorter than 2 bytes have already been turned
  // away.
  if (in.size() - 2 < len) {
    return fail(Error::wrap("relaystream: read qctrl msg body", errUnexpectedEnd()));
  }
  QCtrlMsg m;
  m.type = in[2];
  m.body.assign(in.begin() + 3, in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  return std::pair{std::move(m), len + 2};
}

}  // namespace

SD_SHARED_ERROR(errVersionMismatch, "relaystream: protocol version mismatch")
SD_SHARED_ERROR(errUnknownLane, "relaystream: unknown lane")
SD_SHARED_ERROR(errLaneNoEnvelopes, "relaystream: lane does not carry envelopes")
SD_SHARED_ERROR(errMirrorMismatch, "relaystream: NTRS mirror field mismatch")
SD_SHARED_ERROR(errInvalidRole, "relaystream: invalid role")
SD_SHARED_ERROR(errReservedCaps, "relaystream: reserved caps bits must be zero on send")
SD_SHARED_ERROR(errDuplicateHello, "relaystream: duplicate hello on qctrl stream")
SD_SHARED_ERROR(errHelloAckAtDevice,
                "relaystream: hello ack received at device (direction violation)")
SD_SHARED_ERROR(errHelloFirst, "relaystream: hello must be the first qctrl message")
SD_SHARED_ERROR(errEmptyToken, "relaystream: empty join token")
SD_SHARED_ERROR(errEmptyAttemptID, "relaystream: empty attempt id")
SD_SHARED_ERROR(errZeroLength, "relaystream: qctrl message with MsgLen 0")
SD_SHARED_ERROR(errEndOfStream, "EOF")
SD_SHARED_ERROR(errUnexpectedEnd, "unexpected EOF")

Result<std::vector<uint8_t>> MarshalJoin(uint8_t version, uint8_t role, std::string_view token,
                                         std::string_view attemptID) {
  // The layout is version, role, token length, token, attempt length, attempt. A device join with
  // token "ab" and attempt "x" becomes 01 01 00 02 61 62 00 01 78.
  if (version != kVersion) {
    return fail(detail(errVersionMismatch(), fmt::format("got {} want {}", version, kVersion)));
  }
  if (role != kRoleDevice && role != kRoleViewer) {
    return fail(detail(errInvalidRole(), fmt::format("0x{:02x}", role)));
  }
  if (token.empty()) return fail(errEmptyToken());
  if (token.size() > kMaxField) {
    return fail(fmt::format("relaystream: join token too long: {} bytes", token.size()));
  }
  if (attemptID.empty()) return fail(errEmptyAttemptID());
  if (attemptID.size() > kMaxField) {
    return fail(fmt::format("relaystream: attempt id too long: {} bytes", attemptID.size()));
  }
  std::vector<uint8_t> out;
  out.reserve(6 + token.size() + attemptID.size());
  out.push_back(version);
  out.push_back(role);
  put16(out, static_cast<uint16_t>(token.size()));
  out.insert(out.end(), token.begin(), token.end());
  put16(out, static_cast<uint16_t>(attemptID.size()));
  out.insert(out.end(), attemptID.begin(), attemptID.end());
  return out;
}

// A refusal is a valid answer, not an error: 01 00 returns false, while 01 02 fails as malformed.
Result<bool> ParseJoinAck(std::span<const uint8_t> ack) {
  if (ack.size() != 2) {
    return fail(fmt::format("relaystream: join ack must be 2 bytes, got {}", ack.size()));
  }
  if (ack[0] != kVersion) {
    return fail(detail(errVersionMismatch(), fmt::format("got {} want {}", ack[0], kVersion)));
  }
  if (ack[1] > 1) return fail(fmt::format("relaystream: invalid accepted byte 0x{:02x}", ack[1]));
  return ack[1] == 1;
}

// One read may deliver fewer bytes than asked for, so the loop offers the unfilled tail until the
// buffer is full. A read error is passed on unchanged, and an empty buffer succeeds without
// reading.
Status readFull(QuicStream& s, const ContextPtr& ctx, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.read(ctx, buf.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(got == 0 ? errEndOfStream() : errUnexpectedEnd());
    got += *n;
  }
  return {};
}

Result<QCtrlMsg> ReadQCtrlMsg(QuicStream& s, const ContextPtr& ctx) {
  std::array<uint8_t, 2> lenBuf{};
  if (auto st = readFull(s, ctx, lenBuf); !st) {
    // Passed on unwrapped so that HandleStream can recognise the normal end of a control stream.
    if (st.error().sameAs(errEndOfStream())) return fail(errEndOfStream());
    return fail(Error::wrap("relaystream: read qctrl msg length", st.error()));
  }
  const size_t len = (size_t(lenBuf[0]) << 8) | lenBuf[1];
  if (len == 0) return fail(errZeroLength());
  // The 16-bit length caps this allocation at 65535 bytes, whatever the peer sends.
  std::vector<uint8_t> msg(len);
  if (auto st = readFull(s, ctx, msg); !st) {
    // An end inside the body is an unexpected one, even before its first byte.
    Error cause = st.error().sameAs(errEndOfStream()) ? errUnexpectedEnd() : st.error();
    return fail(Error::wrap("relaystream: read qctrl msg body", cause));
  }
  QCtrlMsg m;
  // The zero-length check above guarantees that a type byte exists; a length of 1 leaves the body
  // empty.
  m.type = msg[0];
  m.body.assign(msg.begin() + 1, msg.end());
  return m;
}

Result<std::pair<QCtrlMsg, size_t>> ParseQCtrlMsg(std::span<const uint8_t> in) {
  return splitQCtrl(in);
}

Result<Hello> ParseHelloBody(std::span<const uint8_t> body) {
  if (body.size() != 2) {
    return fail(
        fmt::format("relaystream: {} body must be {} bytes, got {}", "hello", 2, body.size()));
  }
  if (body[0] != kVersion) {
    return fail(detail(errVersionMismatch(), fmt::format("got {} want {}", body[0], kVersion)));
  }
  // The peer's caps byte is kept as received, reserved bits included; the check on those bits
  // applies to what this side sends.
  return Hello{body[0], body[1]};
}

Result<std::vector<uint8_t>> MarshalHelloAck(uint8_t version, uint8_t caps) {
  if (version != kVersion) {
    return fail(detail(errVersionMismatch(), fmt::format("got {} want {}", version, kVersion)));
  }
  // A value of 4 or more has a bit set above the two defined ones, so 0x03 passes and 0x04 fails.
  if (caps >= 4) return fail(detail(errReservedCaps(), fmt::format("0x{:02x}", caps)));
  return std::vector<uint8_t>{0x00, 0x03, kMsgHelloAck, version, caps};
}

Result<QCtrlDevice> QCtrlDevice::New(uint8_t localCaps) {
  // Refusing bad caps here means the hello-ack built later in HandleMsg cannot fail because of
  // them.
  if (localCaps >= 4) return fail(detail(errReservedCaps(), fmt::format("0x{:02x}", localCaps)));
  QCtrlDevice d;
  d.localCaps_ = localCaps;
  return d;
}

// Two states: before the hello anything else is an error; after it, a second hello or an ack is an
// error and other types are ignored with no reply.
Result<std::optional<std::vector<uint8_t>>> QCtrlDevice::HandleMsg(uint8_t type,
                                                                   std::span<const uint8_t> body) {
  if (established_) {
    if (type == kMsgHello) return fail(errDuplicateHello());
    if (type == kMsgHelloAck) return fail(errHelloAckAtDevice());
    return std::optional<std::vector<uint8_t>>{};
  }
  if (type != kMsgHello) {
    return fail(detail(errHelloFirst(), fmt::format("got MsgType 0x{:02x}", type)));
  }
  auto h = ParseHelloBody(body);
  if (!h) return fail(h.error());
  auto reply = MarshalHelloAck(kVersion, localCaps_);
  if (!reply) return fail(reply.error());
  // The state changes only once the hello has parsed and the reply is built, so a rejected hello
  // leaves the device waiting for a first one.
  established_ = true;
  peerCaps_ = h->caps;
  return std::optional<std::vector<uint8_t>>{std::move(*reply)};
}

Result<std::unique_ptr<DeviceRouter>> DeviceRouter::New(uint8_t localCaps) {
  auto d = QCtrlDevice::New(localCaps);
  if (!d) return fail(d.error());
  return std::unique_ptr<DeviceRouter>(new DeviceRouter(*d));
}

// Both sides must have the bit: local 0x03 with peer 0x02 allows streams, local 0x03 with peer
// 0x01 does not.
bool DeviceRouter::StreamAllowed() const {
  if (!HelloDone()) return false;
  std::lock_guard lk(mu_);
  return (qctrl_.localCaps() & kCapQVideoStream) && (qctrl_.peerCaps() & kCapQVideoStream);
}

uint8_t DeviceRouter::localCaps() const {
  std::lock_guard lk(mu_);
  return qctrl_.localCaps();
}

// Zero until a hello is accepted. The value is stored before the ack is written, so it can be
// visible while HelloDone is still false.
uint8_t DeviceRouter::peerCaps() const {
  std::lock_guard lk(mu_);
  return qctrl_.peerCaps();
}

Status DeviceRouter::HandleStream(QuicStream& s, const ContextPtr& ctx) {
  std::array<uint8_t, 1> lane{};
  if (auto st = readFull(s, ctx, lane); !st) {
    if (st.error().sameAs(errEndOfStream())) return fail(errEndOfStream());
    return fail(Error::wrap("relaystream: read lane byte", st.error()));
  }
  if (lane[0] != kLaneQCtrl) {
    // Data on other lanes is read and thrown away until the stream ends, which counts as success;
    // left unread, it would hold on to QUIC flow-control credit.
    std::array<uint8_t, 4096> sink{};
    for (;;) {
      auto n = s.read(ctx, sink);
      if (!n) {
        return fail(Error::wrap(fmt::format("relaystream: drain discarded lane 0x{:02x}", lane[0]),
                                n.error()));
      }
      if (*n == 0) return {};
    }
  }
  for (;;) {
    auto m = ReadQCtrlMsg(s, ctx);
    if (!m) {
      if (m.error().sameAs(errEndOfStream())) return {};
      return fail(m.error());
    }
    std::optional<std::vector<uint8_t>> reply;
    bool nowEstablished = false;
    {
      // The lock covers the state step but not the write below, so readers of the caps never wait
      // on the network.
      std::lock_guard lk(mu_);
      const bool before = qctrl_.established();
      auto r = qctrl_.HandleMsg(m->type, m->body);
      if (!r) return fail(r.error());
      reply = std::move(*r);
      nowEstablished = !before && qctrl_.established();
    }
    if (reply) {
      if (auto st = s.write(ctx, *reply); !st) {
        return fail(Error::wrap("relaystream: write qctrl reply", st.error()));
      }
    }
    // Signalled only after the ack has been written, so whoever waits on the hello cannot run
    // ahead of it. The exchange lets the channel be closed once at most.
    if (nowEstablished && !helloDone_.exchange(true)) helloDoneCh_.close();
  }
}

Result<std::vector<uint8_t>> EncodeEnvelope(const Envelope& e) {
  if (e.version != kVersion) {
    return fail(detail(errVersionMismatch(), fmt::format("got {} want {}", e.version, kVersion)));
  }
  if (e.lane != kLaneQVideoStream && e.lane != kLaneQVideoDgram) return fail(laneError(e.lane));
  if (e.payload.size() < 8) {
    return fail(
        fmt::format("relaystream: payload shorter than NTRS header: {} bytes", e.payload.size()));
  }
  if (std::memcmp(e.payload.data(), "NTRS", 4) != 0) {
    return fail("relaystream: payload does not start with NTRS magic");
  }
  // The header repeats the frame's sequence, codec and flags, and each copy must equal payload
  // bytes 4 to 7; bytes 01 02 give sequence 258.
  const uint16_t seq = static_cast<uint16_t>((e.payload[4] << 8) | e.payload[5]);
  if (seq != e.frameSeq) return fail(detail(errMirrorMismatch(), "seq"));
  if (e.payload[6] != e.codec) return fail(detail(errMirrorMismatch(), "codec"));
  if (e.payload[7] != e.flags) return fail(detail(errMirrorMismatch(), "flags"));
  std::vector<uint8_t> out;
  out.reserve(kEnvelopeHeaderSize + e.payload.size());
  out.push_back(e.version);
  out.push_back(e.lane);
  put64(out, e.seq);
  put16(out, e.frameSeq);
  out.push_back(e.codec);
  out.push_back(e.flags);
  put64(out, e.pts);
  out.insert(out.end(), e.payload.begin(), e.payload.end());
  return out;
}

Result<Envelope> DecodeEnvelope(std::span<const uint8_t> in) {
  if (in.size() < kEnvelopeHeaderSize) {
    return fail(fmt::format("relaystream: envelope shorter than its header: {} bytes", in.size()));
  }
  Envelope e;
  // Offsets mirror EncodeEnvelope: version 0, lane 1, seq 2 to 9, frame seq 10 and 11, codec 12,
  // flags 13, pts 14 to 21, payload from 22.
  e.version = in[0];
  e.lane = in[1];
  e.seq = get64(in.subspan(2, 8));
  e.frameSeq = static_cast<uint16_t>((in[10] << 8) | in[11]);
  e.codec = in[12];
  e.flags = in[13];
  e.pts = get64(in.subspan(14, 8));
  e.payload = in.subspan(kEnvelopeHeaderSize);
  // The same checks as before sending: a decoded envelope re-encodes to its own bytes.
  if (auto enc = EncodeEnvelope(e); !enc) return fail(enc.error());
  return e;
}

// Checks only the length needed to read byte 7; the magic and the lane are left to EncodeEnvelope.
// The payload is a view, so the frame must outlive the envelope.
Result<Envelope> EnvelopeForFrame(uint8_t lane, uint64_t seq, std::span<const uint8_t> frame,
                                  uint64_t pts) {
  if (frame.size() < 8) {
    return fail(fmt::format("relaystream: NTRS frame shorter than header: {} bytes", frame.size()));
  }
  Envelope e;
  e.lane = lane;
  e.seq = seq;
  e.frameSeq = static_cast<uint16_t>((frame[4] << 8) | frame[5]);
  e.codec = frame[6];
  e.flags = frame[7];
  e.pts = pts;
  e.payload = frame;
  return e;
}

std::pair<uint64_t, Status> FrameSender::SendFrame(const ContextPtr& ctx, uint8_t lane,
                                                   std::span<const uint8_t> frame, uint64_t ptsMS) {
  if (lane == kLaneQVideoStream) {
    if (!streams_) return {0, fail("relaystream: no stream opener configured for qvideo-stream")};
    // The number is taken before the frame is checked, so a failed frame leaves a gap. Counting
    // starts at 1, which keeps 0 free to mean that no number was taken.
    const uint64_t n = ++streamSeq_;
    auto env = EnvelopeForFrame(lane, n, frame, ptsMS);
    if (!env) return {n, fail(env.error())};
    auto bytes = EncodeEnvelope(*env);
    if (!bytes) return {n, fail(bytes.error())};
    auto st = streams_->OpenLaneStream(ctx);
    if (!st) return {n, fail(Error::wrap("relaystream: open lane stream", st.error()))};
    QuicStream& s = **st;
    const uint8_t tag = kLaneQVideoStream;
    if (auto w = s.write(ctx, std::span<const uint8_t>(&tag, 1)); !w) {
      (void)s.closeWrite();
      return {n, fail(Error::wrap("relaystream: write lane tag", w.error()))};
    }
    if (auto w = s.write(ctx, *bytes); !w) {
      (void)s.closeWrite();
      return {n, fail(Error::wrap("relaystream: write envelope", w.error()))};
    }
    // The envelope carries no payload length, so the end of the stream is what marks the end of
    // the frame.
    if (auto c = s.closeWrite(); !c) {
      return {n, fail(Error::wrap("relaystream: close frame stream", c.error()))};
    }
    return {n, {}};
  }
  if (lane == kLaneQVideoDgram) {
    if (!dgrams_) return {0, fail("relaystream: no datagram sender configured for qvideo-dgram")};
    // Datagrams count separately from streams, so the same number can occur once on each lane.
    const uint64_t n = ++dgramSeq_;
    auto env = EnvelopeForFrame(lane, n, frame, ptsMS);
    if (!env) return {n, fail(env.error())};
    auto bytes = EncodeEnvelope(*env);
    if (!bytes) return {n, fail(bytes.error())};
    return {n, dgrams_->SendDatagram(*bytes)};
  }
  return {0, fail(laneError(lane))};
}

}  // namespace sd::relaystream
