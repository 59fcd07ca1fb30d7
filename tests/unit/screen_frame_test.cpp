/*
 * Checks the binary frame format and the gate that holds back unchanged pictures. An 8-byte header
 * is built from sequence number, codec and key flag, and a Frame puts it in front of its payload
 * to form the wire bytes. SkipGate remembers the identity and time of the last picture it let
 * through, so its answers depend on the order of the calls. Times are passed in by the tests, and
 * nothing here sleeps.
 */
#include <gtest/gtest.h>

#include "protocol/frame.h"

namespace sd::transport {
namespace {

using namespace std::chrono_literals;

// Bytes 0 to 3 are the magic, 4 and 5 the sequence number with the high byte first (258 is 0x01
// 0x02), 6 the codec and 7 the key flag.
TEST(FrameHeader, ByteVectors) {
  struct Case {
    uint16_t seq;
    uint8_t codec;
    bool key;
    Header want;
  } cases[] = {
      {258, kCodecH264, true, {0x4E, 0x54, 0x52, 0x53, 0x01, 0x02, 0x01, 0x01}},
      {0, kCodecJPEG, false, {0x4E, 0x54, 0x52, 0x53, 0x00, 0x00, 0x00, 0x00}},
      {65535, kCodecTileBatch, false, {0x4E, 0x54, 0x52, 0x53, 0xFF, 0xFF, 0x02, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHeader(c.seq, c.codec, c.key), c.want) << c.seq;
  // The magic read as a little-endian word.
  Header h = EncodeHeader(0, 0, false);
  uint32_t magic = h[0] | h[1] << 8 | h[2] << 16 | uint32_t(h[3]) << 24;
  EXPECT_EQ(magic, 0x5352544Eu);
  // The sequence counter wraps like the application's 16-bit field.
  uint16_t seq = 65535;
  ++seq;
  EXPECT_EQ(EncodeHeader(seq, kCodecJPEG, false)[5], 0);
}

TEST(FrameHeader, CodecNames) {
  EXPECT_EQ(CodecName(0), "jpeg");
  EXPECT_EQ(CodecName(1), "h264");
  EXPECT_EQ(CodecName(2), "tilebatch");
  EXPECT_EQ(CodecName(3), "unknown");
  EXPECT_EQ(CodecName(255), "unknown");
}

TEST(Frame, WireBytes) {
  Frame f;
  f.Header = EncodeHeader(7, kCodecJPEG, false);
  // A frame without a payload pointer gives the header alone, the same as one with an empty
  // payload.
  EXPECT_EQ(f.WireBytes(), std::vector<uint8_t>(f.Header.begin(), f.Header.end()));
  f.Payload = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{});
  EXPECT_EQ(f.WireBytes().size(), 8u);
  f.Payload = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0xFF, 0xD8, 0x01});
  auto wire = f.WireBytes();
  ASSERT_EQ(wire.size(), 11u);
  EXPECT_EQ(wire[5], 7);
  EXPECT_EQ(wire[8], 0xFF);
  EXPECT_EQ(wire[10], 0x01);
}

TEST(SkipGate, TimingRules) {
  SkipGate g = NewSkipGate(3s);
  SkipGate::Clock::time_point t0{};
  FrameID id{42, 0, 1, 40, 1920, 1080};
  EXPECT_TRUE(g.ShouldSend(id, t0 + 10s));
  EXPECT_FALSE(g.ShouldSend(id, t0 + 11s));          // 1 s later: unchanged, withheld
  EXPECT_FALSE(g.ShouldSend(id, t0 + 12s + 999ms));  // skipped pictures move nothing
  EXPECT_TRUE(g.ShouldSend(id, t0 + 13s));           // 3 s after the last let-through
  EXPECT_FALSE(g.ShouldSend(id, t0 + 15s));          // the period restarted at 13 s
  EXPECT_TRUE(g.ShouldSend(id, t0 + 16s));
  // Any one differing field passes at once.
  FrameID fields[] = {{43, 0, 1, 40, 1920, 1080}, {42, 1, 1, 40, 1920, 1080},
                      {42, 0, 2, 40, 1920, 1080}, {42, 0, 1, 20, 1920, 1080},
                      {42, 0, 1, 40, 1280, 1080}, {42, 0, 1, 40, 1920, 720}};
  // The steps of 1 ms stay far below the 3 s refresh, so only a differing field can let a picture
  // through.
  auto now = t0 + 16s;
  for (const auto& other : fields) {
    now += 1ms;
    EXPECT_TRUE(g.ShouldSend(other, now));
    // Going back passes too: the gate compares with the last picture let through, not with all it
    // has seen.
    EXPECT_TRUE(g.ShouldSend(id, now));  // and back
  }
  // Invalidate lets an equal identity through.
  EXPECT_FALSE(g.ShouldSend(id, now + 1ms));
  g.Invalidate();
  EXPECT_TRUE(g.ShouldSend(id, now + 2ms));
  EXPECT_FALSE(g.ShouldSend(id, now + 3ms));
}

// Without a positive interval, time plays no part: an equal identity is withheld even after an
// hour, and only a change or Invalidate opens the gate.
TEST(SkipGate, ZeroOrNegativeIntervalNeverRefreshes) {
  for (auto interval : {SkipGate::Clock::duration(0s), SkipGate::Clock::duration(-1s)}) {
    SkipGate g(interval);
    SkipGate::Clock::time_point t0{};
    FrameID id{1, 0, 1, 40, 100, 100};
    EXPECT_TRUE(g.ShouldSend(id, t0));
    EXPECT_FALSE(g.ShouldSend(id, t0 + 1h));
    FrameID other = id;
    other.Hash = 2;
    EXPECT_TRUE(g.ShouldSend(other, t0 + 1h));
    EXPECT_FALSE(g.ShouldSend(other, t0 + 2h));
    g.Invalidate();
    EXPECT_TRUE(g.ShouldSend(other, t0 + 2h));
  }
}

}  // namespace
}  // namespace sd::transport
