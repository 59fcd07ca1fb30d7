// The relay byte protocol: the join and its acknowledgement, the control lane served by the
// device router, the envelopes and the frame sender, over streams held in memory.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "relay/relay_stream.h"

namespace sd::relaystream {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "0003" gives the bytes 00 and 03. An odd last digit is dropped by
// the loop's bound, an empty string gives no bytes, and a pair that does not start as a hex number
// makes std::stoi throw, which fails the test.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stream whose incoming bytes are fixed in advance (delivered in reads of at most `chunk`
// bytes), ending cleanly or with `endErr`; what is written is kept.
class memStream final : public QuicStream {
 public:
  // The default chunk is 1 MiB, more than the inputs used here, so a read is then limited only by
  // the caller's buffer. A small chunk forces the reader under test to put a message together from
  // several reads.
  explicit memStream(Bytes in, size_t chunk = 1 << 20) : in_(std::move(in)), chunk_(chunk) {}
  int64_t id() const override { return 0; }
  Result<size_t> read(const ContextPtr&, std::span<uint8_t> buf) override {
    // The end is looked at only once all input has been handed out, so an endErr still lets the
    // bytes before it through. Without endErr a read of 0 bytes stands for a clean end of stream.
    if (pos_ == in_.size()) {
      if (endErr) return fail(*endErr);
      return size_t{0};
    }
    // The smallest of the three limits keeps the copy inside both the caller's buffer and the
    // remaining input, so pos_ cannot pass in_.size().
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status write(const ContextPtr&, std::span<const uint8_t> data) override {
    // A failing write keeps none of its bytes, so `out` holds only what was written successfully.
    if (failWrites) return fail(*failWrites);
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  Status closeWrite() override {
    // Counted before failClose is looked at, so `closes` is the number of attempts, failed ones
    // included.
    ++closes;
    if (failClose) return fail(*failClose);
    return {};
  }
  // Does nothing and records nothing: a test on this stream cannot tell whether it was cancelled.
  void cancel(uint64_t) override {}

  Bytes out;
  int closes = 0;
  std::optional<Error> endErr;
  std::optional<Error> failWrites;
  std::optional<Error> failClose;

 private:
  Bytes in_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Hands out write-only streams and keeps a shared pointer to each, so a test can still read the
// bytes and the close count after the sender has let go of its own.
class memOpener final : public LaneStreamOpener {
 public:
  Result<QuicStreamPtr> OpenLaneStream(const ContextPtr&) override {
    // Fails before a stream is made, so a refused open leaves `opened` as it was.
    if (failOpen) return fail(*failOpen);
    auto s = std::make_shared<memStream>(Bytes{});
    // The failure is copied when the stream is opened. Setting or resetting the opener's
    // failWrites later affects only the streams opened after that.
    s->failWrites = failWrites;
    opened.push_back(s);
    return s;
  }
  std::vector<std::shared_ptr<memStream>> opened;
  std::optional<Error> failOpen;
  std::optional<Error> failWrites;
};

// A frame of `total` bytes (cut short of its header when `total` is below 8).
Bytes frameBytes(uint16_t seq, uint8_t codec, uint8_t flags, size_t total) {
  // At least 8 bytes are allocated so that the header writes below stay in bounds even for a
  // shorter frame; the resize to `total` at the end then cuts it. A total of 6 leaves the magic
  // and the sequence number without codec and flags.
  Bytes f(std::max<size_t>(total, 8), 0x5a);
  std::memcpy(f.data(), "NTRS", 4);
  // The sequence number is big-endian: 0x1234 becomes 0x12 in byte 4 and 0x34 in byte 5.
  f[4] = static_cast<uint8_t>(seq >> 8);
  f[5] = static_cast<uint8_t>(seq);
  f[6] = codec;
  f[7] = flags;
  f.resize(total);
  return f;
}

ContextPtr bg() {
  return Context::background();
}

// Compares the join message byte for byte, then checks which inputs are refused and that the
// length fields hold up to their limit.
TEST(RelayJoin, LayoutAndChecks) {
  auto j = MarshalJoin(1, 1, "tok", "att01");
  ASSERT_TRUE(j);
  // Version 01, role 01, length 0003 and "tok", length 0005 and "att01": 1 + 1 + 2 + 3 + 2 + 5 =
  // 14 bytes.
  EXPECT_EQ(*j, cat({hex("01010003"), Bytes{'t', 'o', 'k'}, hex("0005"),
                     Bytes{'a', 't', 't', '0', '1'}}));
  EXPECT_EQ(j->size(), 14u);

  // One byte more than a 16-bit length can express. Cut to 16 bits, 65536 would be written as
  // length 0, so the field has to be refused.
  const std::string big(65536, 'x');
  struct {
    uint8_t version, role;
    std::string token, attempt;
    std::string err;
  } cases[] = {
      {2, 1, "t", "a", "relaystream: protocol version mismatch: got 2 want 1"},
      {1, 3, "t", "a", "relaystream: invalid role: 0x03"},
      {1, 0, "t", "a", "relaystream: invalid role: 0x00"},
      {1, 1, "", "a", "relaystream: empty join token"},
      {1, 1, big, "a", "relaystream: join token too long: 65536 bytes"},
      {1, 2, "t", "", "relaystream: empty attempt id"},
      {1, 1, "t", big, "relaystream: attempt id too long: 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto r = MarshalJoin(c.version, c.role, c.token, c.attempt);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The longest fields still fit their 16-bit lengths.
  const std::string longest(65535, 'y');
  auto l = MarshalJoin(1, 2, longest, longest);
  ASSERT_TRUE(l);
  // The fixed part is 6 bytes, version, role and two 2-byte lengths. Bytes 2 and 3 are the token's
  // length, and 65535 is ff ff.
  EXPECT_EQ(l->size(), 6u + 2 * 65535);
  EXPECT_EQ((*l)[2], 0xff);
  EXPECT_EQ((*l)[3], 0xff);
}

// An ack is exactly two bytes, the version and then the accepted byte. A refusal (0100) is a
// successful parse with the value false; only a malformed ack is an error, so callers must look at
// both.
TEST(RelayJoin, AckTable) {
  struct {
    std::string in;
    std::optional<bool> accepted;
    std::string err;
  } cases[] = {
      {"0101", true, ""},
      {"0100", false, ""},
      {"0102", std::nullopt, "relaystream: invalid accepted byte 0x02"},
      {"0201", std::nullopt, "relaystream: protocol version mismatch: got 2 want 1"},
      {"010101", std::nullopt, "relaystream: join ack must be 2 bytes, got 3"},
      {"01", std::nullopt, "relaystream: join ack must be 2 bytes, got 1"},
      {"", std::nullopt, "relaystream: join ack must be 2 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto r = ParseJoinAck(hex(c.in));
    if (c.accepted) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.accepted) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // Checks the identity of the error as well as its text, so that callers can test for a version
  // mismatch without comparing messages.
  EXPECT_TRUE(ParseJoinAck(hex("0201")).error().is(errVersionMismatch()));
}

// MsgLen is two bytes, big-endian, and counts the type byte together with the body: 0003 covers
// type 01 and body 0102. A length of 0 has no room for a type and is refused.
TEST(RelayQCtrl, ReadMessages) {
  struct {
    std::string in;
    size_t chunk;
    std::string err;  // empty: one hello read, then the end
  } cases[] = {
      {"0003010102", 1, ""},
      {"0003010102", 64, ""},
      {"0000", 64, "relaystream: qctrl message with MsgLen 0"},
      {"00030101", 64, "relaystream: read qctrl msg body: unexpected EOF"},
      {"0003", 64, "relaystream: read qctrl msg body: unexpected EOF"},
      {"00", 64, "relaystream: read qctrl msg length: unexpected EOF"},
  };
  for (const auto& c : cases) {
    // With a chunk of 1 the same hello arrives in five reads, which shows that the reader does not
    // take a short read for a whole field.
    memStream s(hex(c.in), c.chunk);
    auto m = ReadQCtrlMsg(s, bg());
    if (c.err.empty()) {
      ASSERT_TRUE(m) << c.in;
      EXPECT_EQ(m->type, kMsgHello);
      EXPECT_EQ(m->body, hex("0102"));
      // An end exactly between two messages gives the bare end-of-stream error, which a caller can
      // treat as a normal finish. An end after the first length byte, or within the body, is an
      // unexpected EOF instead.
      auto end = ReadQCtrlMsg(s, bg());
      ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().sameAs(errEndOfStream()));
    } else {
      ASSERT_FALSE(m) << c.in;
      EXPECT_EQ(m.error().message(), c.err) << c.in;
    }
  }
  // A read error inside the length is wrapped with its cause kept.
  memStream broken(hex("00"));
  // One of the two length bytes arrives and then the reset, so the failure falls inside the length
  // field.
  broken.endErr = errQuicStreamReset();
  auto m = ReadQCtrlMsg(broken, bg());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errQuicStreamReset()));
  EXPECT_EQ(m.error().message(), "relaystream: read qctrl msg length: quic: stream reset by peer");
}

TEST(RelayQCtrl, HelloAckAndBodies) {
  // Length 0003, type 02, version 01, then the caps. The accepted values 0x00, 0x02 and 0x03 use
  // only the two low bits; 0x04 and 0x80 below are refused as reserved.
  EXPECT_EQ(*MarshalHelloAck(1, 0x02), hex("0003020102"));
  EXPECT_EQ(*MarshalHelloAck(1, 0x00), hex("0003020100"));
  EXPECT_EQ(*MarshalHelloAck(1, 0x03), hex("0003020103"));
  EXPECT_EQ(MarshalHelloAck(1, 0x04).error().message(),
            "relaystream: reserved caps bits must be zero on send: 0x04");
  EXPECT_EQ(MarshalHelloAck(2, 0).error().message(),
            "relaystream: protocol version mismatch: got 2 want 1");
  EXPECT_EQ(ParseHelloBody(hex("010203")).error().message(),
            "relaystream: hello body must be 2 bytes, got 3");
  EXPECT_EQ(ParseHelloBody(hex("0002")).error().message(),
            "relaystream: protocol version mismatch: got 0 want 1");
  // Reserved bits are strict on sending and lenient on receiving: 0xff parses here, although the
  // device could not be made with such caps of its own.
  auto h = ParseHelloBody(hex("01ff"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->caps, 0xff);  // the relay's reserved bits are kept as received
  EXPECT_FALSE(DeviceRouter::New(4));
  EXPECT_EQ(QCtrlDevice::New(0x80).error().message(),
            "relaystream: reserved caps bits must be zero on send: 0x80");
}

// Drives the device's side of the control lane without a stream. A result has three forms: an
// error, a reply to send, or success with no reply.
TEST(RelayQCtrl, DeviceStates) {
  auto d = QCtrlDevice::New(0x02);
  ASSERT_TRUE(d);
  // Before the hello, nothing else is taken.
  auto early = d->HandleMsg(0x09, {});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "relaystream: hello must be the first qctrl message: got MsgType 0x09");
  auto r = d->HandleMsg(kMsgHello, hex("0103"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  // The ack carries the device's own caps, 0x02, and not the 0x03 the relay sent; that value is
  // kept separately as peerCaps.
  EXPECT_EQ(**r, hex("0003020102"));
  EXPECT_TRUE(d->established());
  EXPECT_EQ(d->peerCaps(), 0x03);
  // Once established: unknown types are ignored, hello and hello-ack refused.
  auto other = d->HandleMsg(0x07, hex("aa"));
  ASSERT_TRUE(other);
  // An ignored message succeeds with an empty optional, so the caller has nothing to write and the
  // stream goes on.
  EXPECT_FALSE(other->has_value());
  // The body is a valid hello, so it is the state and not the content that causes the refusal.
  EXPECT_TRUE(d->HandleMsg(kMsgHello, hex("0102")).error().sameAs(errDuplicateHello()));
  EXPECT_TRUE(d->HandleMsg(kMsgHelloAck, hex("0102")).error().sameAs(errHelloAckAtDevice()));
}

// Runs whole incoming streams through a router: the first byte picks the lane, lane 01 carries
// control messages, and lanes 03 and 07 are read to their end and discarded. A clean end after the
// lane byte is a success, whether or not a hello came.
TEST(RelayRouter, StreamsTable) {
  struct {
    const char* name;
    uint8_t localCaps;
    std::string in;
    std::string err;  // empty: success
    std::string reply;
    bool helloDone;
    bool streamAllowed;
  } cases[] = {
      {"hello with video caps", 0x02,
       "01"
       "0003010102",
       "", "0003020102", true, true},
      {"hello, device without video", 0x00,
       "01"
       "0003010102",
       "", "0003020100", true, false},
      {"hello, relay without video", 0x02,
       "01"
       "0003010100",
       "", "0003020102", true, false},
      {"hello then unknown message", 0x02,
       "01"
       "0003010102"
       "000209ff",
       "", "0003020102", true, true},
      {"duplicate hello", 0x02,
       "01"
       "0003010102"
       "0003010102",
       "relaystream: duplicate hello on qctrl stream", "0003020102", true, true},
      {"hello ack from the relay", 0x02,
       "01"
       "0003010102"
       "0003020102",
       "relaystream: hello ack received at device (direction violation)", "0003020102", true, true},
      {"zero length", 0x02,
       "01"
       "0000",
       "relaystream: qctrl message with MsgLen 0", "", false, false},
      {"body cut short", 0x02,
       "01"
       "00030101",
       "relaystream: read qctrl msg body: unexpected EOF", "", false, false},
      {"wrong hello size", 0x02,
       "01"
       "000401010203",
       "relaystream: hello body must be 2 bytes, got 3", "", false, false},
      {"lane 07 drained", 0x02,
       "07"
       "0102030405060708",
       "", "", false, false},
      {"lane 03 drained", 0x02, "03", "", "", false, false},
      {"empty qctrl stream", 0x02, "01", "", "", false, false},
      {"no lane byte", 0x02, "", "EOF", "", false, false},
  };
  for (const auto& c : cases) {
    // A new router for each row, because the hello state belongs to the router and would carry
    // over from one stream to the next.
    auto router = DeviceRouter::New(c.localCaps);
    ASSERT_TRUE(router);
    // Reads of at most 3 bytes make the lane byte, length and body of a hello cross read
    // boundaries: the 6 bytes 010003010102 cannot arrive in one piece.
    memStream s(hex(c.in), 3);
    auto st = (*router)->HandleStream(s, bg());
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
    // Also checked after a failure: the duplicate hello row still expects one ack, since the first
    // hello was answered before the second was refused.
    EXPECT_EQ(s.out, hex(c.reply)) << c.name;
    EXPECT_EQ((*router)->HelloDone(), c.helloDone) << c.name;
    // The channel must agree with the flag in failed rows too, since a closed channel is what
    // would wake a waiter.
    EXPECT_EQ((*router)->HelloDoneChan().closed(), c.helloDone) << c.name;
    // Streaming needs bit 0x02 from both sides. Device 0x02 with relay 0x02 allows it; device
    // 0x00, or relay 0x00, does not, even though the hello is done in all three cases.
    EXPECT_EQ((*router)->StreamAllowed(), c.streamAllowed) << c.name;
  }
}

// Uses one router for several streams to show which state outlives a stream, then checks that
// read, drain and write errors keep their cause behind a prefix naming the step.
TEST(RelayRouter, SecondStreamHelloFailsAndDrainErrors) {
  auto router = DeviceRouter::New(0x02);
  ASSERT_TRUE(router);
  memStream first(
      hex("01"
          "0003010102"));
  ASSERT_TRUE((*router)->HandleStream(first, bg()));
  memStream second(
      hex("01"
          "0003010102"));
  auto st = (*router)->HandleStream(second, bg());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().sameAs(errDuplicateHello()));
  // The refused hello gets no second ack: the error comes back before anything is written.
  EXPECT_TRUE(second.out.empty());

  memStream reset(hex("07aa"));
  // The reset comes after the lane byte and one more byte, so it hits the drain and not the choice
  // of lane.
  reset.endErr = errQuicStreamReset();
  auto d = (*router)->HandleStream(reset, bg());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "relaystream: drain discarded lane 0x07: quic: stream reset by peer");

  memStream noLane(Bytes{});
  noLane.endErr = errQuicClosed();
  auto l = (*router)->HandleStream(noLane, bg());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "relaystream: read lane byte: quic: connection closed");

  memStream replyFails(
      hex("01"
          "0003010102"));
  replyFails.failWrites = errQuicClosed();
  auto fresh = DeviceRouter::New(0x00);
  auto w = (*fresh)->HandleStream(replyFails, bg());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "relaystream: write qctrl reply: quic: connection closed");
  // A hello that was accepted but whose ack could not be written does not count as done, so nobody
  // waiting on the router goes ahead on an ack the relay did not get.
  EXPECT_FALSE((*fresh)->HelloDone());
}

// An envelope repeats the sequence number, codec and flags of the frame it carries, and encoding
// refuses one that disagrees with its payload. Lanes 1, 2 and 5 are known but carry no envelopes,
// 0 and 9 are unknown, and 3 and 4 are accepted. The last row has all three fields wrong and
// expects the sequence number to be reported first.
TEST(RelayEnvelope, ChecksTable) {
  const Bytes frame = frameBytes(0x1234, 1, 1, 40);
  struct {
    const char* name;
    uint8_t version, lane;
    uint16_t frameSeq;
    uint8_t codec, flags;
    Bytes payload;
    std::string err;
  } cases[] = {
      {"good", 1, 3, 0x1234, 1, 1, frame, ""},
      {"datagram lane", 1, 4, 0x1234, 1, 1, frame, ""},
      {"version", 2, 3, 0x1234, 1, 1, frame,
       "relaystream: protocol version mismatch: got 2 want 1"},
      {"qctrl lane", 1, 1, 0x1234, 1, 1, frame,
       "relaystream: lane does not carry envelopes: lane 0x01"},
      {"lane 2", 1, 2, 0x1234, 1, 1, frame,
       "relaystream: lane does not carry envelopes: lane 0x02"},
      {"lane 5", 1, 5, 0x1234, 1, 1, frame,
       "relaystream: lane does not carry envelopes: lane 0x05"},
      {"lane 0", 1, 0, 0x1234, 1, 1, frame, "relaystream: unknown lane: lane 0x00"},
      {"lane 9", 1, 9, 0x1234, 1, 1, frame, "relaystream: unknown lane: lane 0x09"},
      {"short", 1, 3, 0x1234, 1, 1, Bytes(frame.begin(), frame.begin() + 7),
       "relaystream: payload shorter than NTRS header: 7 bytes"},
      {"magic", 1, 3, 0x1234, 1, 1,
       cat({Bytes{'N', 'T', 'R', 'X'}, Bytes(frame.begin() + 4, frame.end())}),
       "relaystream: payload does not start with NTRS magic"},
      {"seq", 1, 3, 0x1235, 1, 1, frame, "relaystream: NTRS mirror field mismatch: seq"},
      {"codec", 1, 3, 0x1234, 0, 1, frame, "relaystream: NTRS mirror field mismatch: codec"},
      {"flags", 1, 3, 0x1234, 1, 0, frame, "relaystream: NTRS mirror field mismatch: flags"},
      {"seq before codec", 1, 3, 0x0001, 0, 0, frame,
       "relaystream: NTRS mirror field mismatch: seq"},
  };
  for (const auto& c : cases) {
    Envelope e;
    e.version = c.version;
    e.lane = c.lane;
    // All eight bytes differ, here and in pts, so a wrong byte order or a field at the wrong
    // offset shows in the comparison.
    e.seq = 0x0102030405060708ull;
    e.frameSeq = c.frameSeq;
    e.codec = c.codec;
    e.flags = c.flags;
    e.pts = 0x1122334455667788ull;
    e.payload = c.payload;
    auto r = EncodeEnvelope(e);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name;
      // The header is 22 bytes: version 1, lane 1, seq 8, frameSeq 2, codec 1, flags 1, pts 8. The
      // payload follows with no length of its own, so it runs to the end of the data.
      EXPECT_EQ(Bytes(r->begin(), r->begin() + 22),
                cat({Bytes{1, c.lane}, hex("0102030405060708"), hex("1234"), Bytes{1, 1},
                     hex("1122334455667788")}))
          << c.name;
      EXPECT_EQ(Bytes(r->begin() + 22, r->end()), c.payload);
      auto d = DecodeEnvelope(*r);
      ASSERT_TRUE(d) << c.name;
      EXPECT_EQ(d->seq, e.seq);
      EXPECT_EQ(d->pts, e.pts);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

// Follows frames from SendFrame to the bytes on the stream: one new stream per frame, holding the
// lane byte, the envelope header and the frame, then closed for writing.
TEST(RelayFrameSender, LaneStreams) {
  auto opener = std::make_shared<memOpener>();
  FrameSender fs(opener, nullptr);

  auto [n0, short6] = fs.SendFrame(bg(), kLaneQVideoStream, frameBytes(1, 0, 0, 6), 5);
  ASSERT_FALSE(short6);
  EXPECT_EQ(short6.error().message(), "relaystream: NTRS frame shorter than header: 6 bytes");
  // The short frame is refused before a stream is opened, so no half-written stream reaches the
  // peer.
  EXPECT_TRUE(opener->opened.empty());

  // Numbers are the counter's: the refused frame above took 1.
  FrameSender fresh(opener, nullptr);
  const Bytes f1 = frameBytes(7, 0, 1, 1000);
  auto [n1, st1] = fresh.SendFrame(bg(), kLaneQVideoStream, f1, 1234);
  ASSERT_TRUE(st1) << st1.error().message();
  EXPECT_EQ(n1, 1u);
  ASSERT_EQ(opener->opened.size(), 1u);
  const auto& wire = opener->opened[0]->out;
  // 1 lane byte, 22 header bytes and 1000 frame bytes make 1023.
  ASSERT_EQ(wire.size(), 1u + 22 + 1000);
  EXPECT_EQ(wire[0], 0x03);
  EXPECT_EQ(opener->opened[0]->closes, 1);
  // The lane byte belongs to the stream and not to the envelope, so it is skipped before decoding.
  auto env = DecodeEnvelope(std::span(wire).subspan(1));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->lane, kLaneQVideoStream);
  EXPECT_EQ(env->seq, 1u);
  // The frame's own number, 7, is separate from the sender's number, 1: the first is read out of
  // the frame, the second counted by the sender.
  EXPECT_EQ(env->frameSeq, 7);
  EXPECT_EQ(env->flags, 1);
  EXPECT_EQ(env->pts, 1234u);
  EXPECT_TRUE(std::equal(env->payload.begin(), env->payload.end(), f1.begin(), f1.end()));

  auto [n2, st2] = fresh.SendFrame(bg(), kLaneQVideoStream, frameBytes(8, 0, 0, 1000), 1300);
  ASSERT_TRUE(st2);
  EXPECT_EQ(n2, 2u);
  EXPECT_EQ(opener->opened.size(), 2u);
  // Index 10 is the last byte of the big-endian number: 1 for the lane byte, 2 for version and
  // lane, then the eighth byte of seq.
  EXPECT_EQ(opener->opened[1]->out[1 + 2 + 7], 2);  // lane byte, then the number's low byte

  struct {
    uint8_t lane;
    std::string err;
  } lanes[] = {
      {1, "relaystream: lane does not carry envelopes: lane 0x01"},
      {2, "relaystream: lane does not carry envelopes: lane 0x02"},
      {5, "relaystream: lane does not carry envelopes: lane 0x05"},
      {6, "relaystream: unknown lane: lane 0x06"},
      {4, "relaystream: no datagram sender configured for qvideo-dgram"},
  };
  for (const auto& c : lanes) {
    auto [n, st] = fresh.SendFrame(bg(), c.lane, f1, 1);
    ASSERT_FALSE(st);
    // A lane that cannot be sent on returns 0, which is no frame's number, as the first frame sent
    // gets 1.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(st.error().message(), c.err);
  }
  FrameSender none(nullptr, nullptr);
  EXPECT_EQ(none.SendFrame(bg(), 3, f1, 1).second.error().message(),
            "relaystream: no stream opener configured for qvideo-stream");
}

// A failure after numbering still uses up the number, so the peer sees a gap and not a number used
// twice.
TEST(RelayFrameSender, WriteFailuresCloseTheStream) {
  auto opener = std::make_shared<memOpener>();
  FrameSender fs(opener, nullptr);
  opener->failWrites = errQuicStreamReset();
  auto [n, st] = fs.SendFrame(bg(), 3, frameBytes(1, 0, 0, 100), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(n, 1u);
  // The lane byte is the first write on a new stream, so it is the one that fails and is named.
  EXPECT_EQ(st.error().message(), "relaystream: write lane tag: quic: stream reset by peer");
  // The stream is closed even though nothing could be written; otherwise a failed send would leave
  // it open.
  EXPECT_EQ(opener->opened.at(0)->closes, 1);

  // Cleared so that the next failure can only come from opening the stream.
  opener->failWrites.reset();
  opener->failOpen = errQuicClosed();
  auto [n2, st2] = fs.SendFrame(bg(), 3, frameBytes(2, 0, 0, 100), 1);
  EXPECT_EQ(n2, 2u);
  EXPECT_EQ(st2.error().message(), "relaystream: open lane stream: quic: connection closed");
}

// Stands in for the datagram path and copies what it is given, since a span does not keep the
// caller's buffer alive.
class memDgrams final : public DatagramSender {
 public:
  Status SendDatagram(std::span<const uint8_t> d) override {
    sent.emplace_back(d.begin(), d.end());
    return {};
  }
  std::vector<Bytes> sent;
};

TEST(RelayFrameSender, DatagramLaneHasItsOwnNumbers) {
  auto opener = std::make_shared<memOpener>();
  auto dg = std::make_shared<memDgrams>();
  FrameSender fs(opener, dg);
  ASSERT_TRUE(fs.SendFrame(bg(), 3, frameBytes(1, 0, 0, 50), 1).second);
  auto [n, st] = fs.SendFrame(bg(), 4, frameBytes(2, 0, 0, 50), 2);
  ASSERT_TRUE(st);
  // One frame has already gone out on lane 3, yet this one is number 1 again: the lanes do not
  // share a counter, so a gap on one says nothing about the other.
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(dg->sent.size(), 1u);
  // A datagram is the envelope alone, 22 + 50 = 72 bytes. The lane is then known only from the
  // envelope's second byte, checked next.
  EXPECT_EQ(dg->sent[0].size(), 22u + 50);  // no lane byte
  EXPECT_EQ(dg->sent[0][1], 4);
}

}  // namespace
}  // namespace sd::relaystream
