// The H.264 encoder: the byte-stream conversions, sizes, the ring of eight, key frames on
// demand, lost units, the closed encoder, and a real libx264 -> libavcodec round trip
// (colours, profile and entropy coding, order, key-frame interval).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "screen/h264_bytes.h"
#include "screen/vt_encoder.h"
#include "screen/vt_native.h"

namespace sd::encoder {
namespace {

using ::testing::HasSubstr;
using bytes = std::vector<uint8_t>;

// ---- byte-stream forms -------------------------------------------------------------------

TEST(H264Bytes, LengthPrefixedToAnnexB) {
  // The field lengthSize is the width in bytes of the big-endian length before each unit. Each
  // length is replaced by a four-byte start code, whatever its own width was.
  struct Case {
    const char* name;
    bytes in;
    int lengthSize;
    bytes want;
  };
  // In the third case the second length says 9 while 2 bytes are left, so the walk stops there and
  // keeps the unit already converted. An unsupported width gives an empty result, not an error.
  const Case cases[] = {
      {"two units of 5 and 3 bytes",
       {0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 3, 0x41, 5, 6},
       4,
       {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 0, 1, 0x41, 5, 6}},
      {"a zero length in between is skipped",
       {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x41},
       4,
       {0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41}},
      {"a length beyond the end ends the walk",
       {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 9, 0x41, 2},
       4,
       {0, 0, 0, 1, 0x65, 1}},
      {"one-byte prefixes", {2, 0x65, 1, 1, 0x41}, 1, {0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41}},
      {"two-byte prefixes", {0, 2, 0x65, 1}, 2, {0, 0, 0, 1, 0x65, 1}},
      {"three-byte prefixes are not a form", {0, 0, 2, 0x65, 1}, 3, {}},
      {"a partial prefix at the end is left", {0, 0, 0, 1, 0x65, 0, 0}, 4, {0, 0, 0, 1, 0x65}},
      {"nothing", {}, 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(avccToAnnexB(c.in, c.lengthSize), c.want) << c.name;
}

TEST(H264Bytes, AnnexBToLengthPrefixedAndBack) {
  // Three- and four-byte start codes, an empty unit between two codes.
  bytes annexB = {0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5, 6};
  bytes avcc;
  annexBToAvcc(annexB, avcc);
  // The units come out with lengths 3, 2 and 4. The empty one is dropped, and the extra zero of a
  // four-byte start code is not counted to the unit before it.
  EXPECT_EQ(avcc, (bytes{0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 4, 0x65, 4, 5, 6}));
  // The way back always writes four-byte start codes, so a stream that used three-byte ones does
  // not return byte for byte.
  EXPECT_EQ(avccToAnnexB(avcc, 4),
            (bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6}));
  bytes none;
  // Bytes without any start code hold no unit, so nothing is written.
  annexBToAvcc(bytes{1, 2, 3}, none);
  EXPECT_TRUE(none.empty());
}

TEST(H264Bytes, ParameterSetsGoInFrontOfAKeyFrameOnce) {
  // An SPS (0x67) and a PPS (0x68), each behind its start code, as they must stand before a key
  // frame for a decoder to start there.
  const bytes sets = {0, 0, 0, 1, 0x67, 0x4d, 0, 0, 0, 1, 0x68, 0xee};
  const bytes slice = {0, 0, 0, 1, 0x65, 0x88};
  bytes withSets = sets;
  withSets.insert(withSets.end(), slice.begin(), slice.end());

  EXPECT_FALSE(annexBHasSPS(slice));
  EXPECT_TRUE(annexBHasSPS(sets));
  EXPECT_EQ(prependParameterSets(slice, sets), withSets);
  EXPECT_EQ(prependParameterSets(withSets, sets), withSets);  // an SPS already there
  // With no parameter sets to add and none in the slice, the result is nullopt, so the caller can
  // tell this from a usable key frame.
  EXPECT_EQ(prependParameterSets(slice, {}), std::nullopt);
  // Type 7 in the low five bits only: 0x27 is an SPS with other reference bits, 0x47 too.
  EXPECT_TRUE(annexBHasSPS(bytes{0, 0, 1, 0x27}));
  EXPECT_FALSE(annexBHasSPS(bytes{0, 0, 1, 0x68}));
}

// ---- the encoder -------------------------------------------------------------------------

// A picture of four coloured quarters with a grey middle band; `shift` moves the band so
// consecutive pictures differ.
std::shared_ptr<Image> patches(int w, int h, int shift = 0) {
  auto img = std::make_shared<Image>();
  img->W = w;
  img->H = h;
  img->Stride = w * 4;
  img->Pix.assign(static_cast<size_t>(img->Stride) * h, 255);
  const uint8_t colours[4][3] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {235, 235, 235}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Picks the quarter: the lower half adds 2 and the right half adds 1, so the index runs from
      // top left to bottom right.
      const uint8_t* c = colours[(y >= h / 2) * 2 + (x >= w / 2)];
      uint8_t* p = img->row(y) + x * 4;
      // The band is 8 rows high around the middle and alternates every 8 pixels between grey and
      // the quarter's colour. With shift 0, pixels 0 to 7 are grey and 8 to 15 are not; each step
      // of shift moves the pattern left by one pixel.
      const bool band = y >= h / 2 - 4 && y < h / 2 + 4 && ((x + shift) / 8) % 2 == 0;
      p[0] = band ? 128 : c[0];
      p[1] = band ? 128 : c[1];
      p[2] = band ? 128 : c[2];
      p[3] = 255;
    }
  }
  return img;
}

// Pictures are spaced 33 ms apart by their sequence number, so picture 10 carries the time 330,
// which a test below uses to check the pairing.
FrameInput input(std::shared_ptr<Image> img, uint64_t seq, bool force = false) {
  FrameInput in;
  in.Img = std::move(img);
  in.CaptureSeq = seq;
  in.PTSMS = seq * 33;
  in.ForceKey = force;
  in.submitAt = Clock::now();
  return in;
}

std::unique_ptr<vtEncoder> makeEncoder(int w, int h) {
  auto made = newVTEncoder(w, h, 8'000'000);
  EXPECT_TRUE(made) << (made ? "" : made.error().message());
  if (!made) return nullptr;
  // The factory's result is held through a more general type; the cast gives the tests the
  // encoder's own methods, and release() hands the ownership over to the new pointer.
  return std::unique_ptr<vtEncoder>(static_cast<vtEncoder*>(made->release()));
}

// A failed drain is recorded as a test failure and returns an empty list, so a caller that expects
// no units cannot mistake an error for that.
std::vector<EncodedAU> drain(vtEncoder& e) {
  auto units = e.Drain(*Context::background());
  EXPECT_TRUE(units) << (units ? "" : units.error().message());
  return units ? std::move(*units) : std::vector<EncodedAU>{};
}

// Sizes go down to the next even number, since the chroma planes have half the width and height. A
// side of 1 becomes 0 and is refused, and the message shows the rounded size.
TEST(H264Encoder, SizesAreRoundedDownToEvenAndTooSmallIsRefused) {
  auto e = makeEncoder(1513, 983);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->width(), 1512);
  EXPECT_EQ(e->height(), 982);
  EXPECT_EQ(e->Codec(), 1);
  struct Case {
    int w, h;
    const char* want;
  };
  for (const Case& c :
       {Case{1, 600, "invalid encoder size 0x600"}, Case{600, 1, "invalid encoder size 600x0"},
        Case{0, 0, "invalid encoder size 0x0"}}) {
    auto bad = newVTEncoder(c.w, c.h, 8'000'000);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.want);
  }
  // A submitted picture must match the rounded size exactly; it is neither scaled nor cropped.
  auto wrong = e->Submit(input(patches(64, 64), 0));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "frame size 64x64 does not match encoder size 1512x982");
}

TEST(H264Native, RingKeepsTheNewestEightInOrder) {
  int status = 0;
  auto s = vt_create_kind(H264Kind::x264, 64, 48, 1'000'000, &status);
  ASSERT_TRUE(s) << avErrorText(status);
  // Ten pictures without a drain overfill the ring of eight, so the oldest two units, 0 and 1, are
  // let go.
  for (int i = 0; i < 10; ++i) {
    auto pic = patches(64, 48, i);
    ASSERT_EQ(vt_submit(s.get(), pic->Pix.data(), pic->Stride, i == 0), 0);
  }
  EXPECT_EQ(s->ringDropped, 2u);
  std::vector<int64_t> times;
  // Each vt_drain call hands out one unit. An empty ring is no error: the call still returns 0 and
  // leaves outLen at 0.
  for (;;) {
    ASSERT_EQ(vt_drain(s.get()), 0);
    if (s->outLen == 0) break;
    times.push_back(s->outPts);
  }
  EXPECT_EQ(times, (std::vector<int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  // Closing takes the pointer by reference and resets it, so the session cannot be used again
  // through it.
  vt_close(s);
  EXPECT_EQ(s, nullptr);
}

TEST(H264Encoder, KeyFramesOnDemandAndTheWishIsCleared) {
  auto e = makeEncoder(64, 48);
  ASSERT_TRUE(e);
  uint64_t seq = 0;
  // Submits one picture and drains at once. Exactly one unit must come back, which shows that the
  // encoder does not hold pictures for later.
  auto one = [&](bool force = false) {
    EXPECT_TRUE(e->Submit(input(patches(64, 48, static_cast<int>(seq)), seq, force)));
    ++seq;
    auto units = drain(*e);
    EXPECT_EQ(units.size(), 1u);
    return units.empty() ? EncodedAU{} : units[0];
  };
  auto first = one();
  EXPECT_TRUE(first.Keyframe);  // the stream starts with one
  EXPECT_TRUE(annexBHasSPS(*first.Payload));
  EXPECT_FALSE(one().Keyframe);
  // The request is remembered until a picture is submitted successfully; that picture becomes the
  // key frame and clears it.
  e->RequestKeyframe();
  EXPECT_TRUE(e->keyframePending());
  auto asked = one();
  EXPECT_TRUE(asked.Keyframe);
  EXPECT_TRUE(asked.Meta.Keyframe);
  EXPECT_EQ(asked.Meta.Codec, 1);
  EXPECT_TRUE(annexBHasSPS(*asked.Payload));
  EXPECT_FALSE(e->keyframePending());
  EXPECT_FALSE(one().Keyframe);  // cleared
  // ForceKey on the input works for that one picture only, without a call to RequestKeyframe.
  EXPECT_TRUE(one(true).Keyframe);
  EXPECT_FALSE(one().Keyframe);
}

TEST(H264Encoder, AFailedSubmitKeepsTheKeyFrameWish) {
  int status = 0;
  auto s = vt_create_kind(H264Kind::x264, 64, 48, 1'000'000, &status);
  ASSERT_TRUE(s);
  // An encoder that was flushed takes no more pictures.
  ASSERT_EQ(avcodec_send_frame(s->ctx, nullptr), 0);
  vtEncoder e(std::move(s), 64, 48);
  e.RequestKeyframe();
  auto st = e.Submit(input(patches(64, 48), 0));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("failed to submit h264 frame: libavcodec error"));
  // The wish must survive the failure; were it cleared here, the receiver would go on waiting for
  // a key frame that never comes.
  EXPECT_TRUE(e.keyframePending());
}

TEST(H264Encoder, LostUnitsAskForAKeyFrameAndNothingElseIsSentUntilItComes) {
  auto e = makeEncoder(64, 48);
  ASSERT_TRUE(e);
  // Ten pictures before a drain: the ring lets the first two go.
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(e->Submit(input(patches(64, 48, int(i)), i)));
  EXPECT_EQ(e->ringDropped(), 2u);
  // What is left depends on the lost key frame: nothing of it is sent.
  EXPECT_TRUE(drain(*e).empty());
  EXPECT_TRUE(e->keyframePending());
  ASSERT_TRUE(e->Submit(input(patches(64, 48, 10), 10)));
  auto units = drain(*e);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_TRUE(units[0].Keyframe);
  EXPECT_EQ(units[0].CaptureSeq, 10u);  // paired with its own picture, not an older one
  EXPECT_EQ(units[0].PTSMS, 330u);
  ASSERT_TRUE(e->Submit(input(patches(64, 48, 11), 11)));
  units = drain(*e);
  ASSERT_EQ(units.size(), 1u);
  // After the key frame, ordinary units pass again.
  EXPECT_EQ(units[0].CaptureSeq, 11u);
}

TEST(H264Encoder, AKeyFrameRightAfterLostUnitsNeedsNoOther) {
  auto e = makeEncoder(64, 48);
  ASSERT_TRUE(e);
  // The ring lets pictures 0 and 1 go; picture 2 was made a key frame, so nothing is missing
  // from what follows it.
  for (uint64_t i = 0; i < 10; ++i) {
    // The forced key frame is the oldest unit left in the ring, so all eight units can be decoded
    // and none needs to be held back.
    ASSERT_TRUE(e->Submit(input(patches(64, 48, int(i)), i, i == 2)));
  }
  auto units = drain(*e);
  ASSERT_EQ(units.size(), 8u);
  EXPECT_TRUE(units[0].Keyframe);
  // The first drained unit belongs to picture 2, so unit i must carry number i + 2. Pairing that
  // ignored the two lost units would give i.
  for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i].CaptureSeq, i + 2);
  EXPECT_FALSE(e->keyframePending());
}

TEST(H264Encoder, AnEncodeBetweenDrainsIsNoLostUnit) {
  auto e = makeEncoder(64, 48);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Submit(input(patches(64, 48, 0), 0)));
  ASSERT_EQ(drain(*e).size(), 1u);
  // Encode returns its unit straight to the caller, so the next drain sees no unit for it. That
  // gap must not be taken for a loss, which would hold back picture 2 and ask for a key frame.
  auto direct = e->Encode(*patches(64, 48, 1));
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_TRUE(direct->payload);
  ASSERT_TRUE(e->Submit(input(patches(64, 48, 2), 2)));
  auto units = drain(*e);
  ASSERT_EQ(units.size(), 1u);  // sent, not held back for a key frame
  EXPECT_EQ(units[0].CaptureSeq, 2u);
  EXPECT_FALSE(units[0].Keyframe);
  EXPECT_FALSE(e->keyframePending());
}

TEST(H264Encoder, ClosedEncoderAndCancelledDrain) {
  auto e = makeEncoder(64, 48);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Submit(input(patches(64, 48), 0)));
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  // Cancelling is checked before a unit is taken out, so nothing is lost and a second drain still
  // finds it.
  auto cancelled = e->Drain(*ctx);
  ASSERT_FALSE(cancelled);  // the context's error, the unit stays for a later drain
  EXPECT_EQ(drain(*e).size(), 1u);

  EXPECT_TRUE(e->Close());
  // Closing twice is allowed and succeeds both times; from then on Submit and Drain both report
  // the closed encoder.
  EXPECT_TRUE(e->Close());
  auto after = e->Drain(*Context::background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "vt encoder is closed");
  EXPECT_EQ(e->Submit(input(patches(64, 48), 1)).error().message(), "vt encoder is closed");
}

// ---- a real round trip -------------------------------------------------------------------

// Reads H.264 bits (exp-Golomb) from a unit without its emulation-prevention bytes.
class bitReader {
 public:
  explicit bitReader(const bytes& nal) {
    for (size_t i = 0; i < nal.size(); ++i) {
      // A 3 after two zero bytes was put in by the encoder so that the data cannot look like a
      // start code: 0, 0, 3, 1 is read as 0, 0, 1. The test looks at the source bytes, not at
      // those already copied.
      if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      rbsp_.push_back(nal[i]);
    }
  }
  // Bits are read from the highest to the lowest within each byte.
  int bit() {
    int b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  // Counts the zeros up to the first 1, then reads as many bits again behind that 1. For 00101
  // there are two zeros, the value becomes binary 101, that is 5, and the result is 5 - 1 = 4.
  unsigned ue() {
    int zeros = 0;
    while (bit() == 0) ++zeros;
    unsigned v = 1;
    for (int i = 0; i < zeros; ++i) v = v << 1 | static_cast<unsigned>(bit());
    return v - 1;
  }
  void skip(int n) { pos_ += static_cast<size_t>(n); }

 private:
  bytes rbsp_;
  size_t pos_ = 0;
};

// The units of an Annex B stream (without start codes).
std::vector<bytes> units(const bytes& annexB) {
  // Going through the length-prefixed form saves a second search for start codes. The lengths were
  // just written by annexBToAvcc, so each one fits the data.
  bytes avcc;
  annexBToAvcc(annexB, avcc);
  std::vector<bytes> out;
  for (size_t at = 0; at + 4 <= avcc.size();) {
    size_t len = size_t(avcc[at]) << 24 | size_t(avcc[at + 1]) << 16 | size_t(avcc[at + 2]) << 8 |
                 avcc[at + 3];
    out.emplace_back(avcc.begin() + long(at + 4), avcc.begin() + long(at + 4 + len));
    at += 4 + len;
  }
  return out;
}

// R, G, B of a decoded picture's pixel (BT.601 limited range).
std::array<int, 3> rgbAt(const AVFrame* f, int x, int y) {
  // Limited range puts black at 16 in luma and neutral at 128 in both chroma planes. Those planes
  // have half the size each way, so x and y are halved for them.
  double Y = f->data[0][y * f->linesize[0] + x] - 16.0;
  double U = f->data[1][(y / 2) * f->linesize[1] + x / 2] - 128.0;
  double V = f->data[2][(y / 2) * f->linesize[2] + x / 2] - 128.0;
  // Rounds to the nearest level and keeps it within 0 to 255. White with luma 235 gives 1.164 *
  // 219 = 254.9, which becomes 255.
  auto clamp = [](double v) { return std::max(0, std::min(255, int(v + 0.5))); };
  return {clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.392 * U - 0.813 * V),
          clamp(1.164 * Y + 2.017 * U)};
}

TEST(H264Encoder, RoundTripThroughARealDecoder) {
  const int w = 320, h = 240;
  auto e = makeEncoder(w, h);
  ASSERT_TRUE(e);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  dec->thread_count = 1;  // every picture out as soon as its unit is in
  dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ASSERT_EQ(avcodec_open2(dec, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();

  std::vector<uint64_t> order;
  std::vector<int> keys;
  int decoded = 0;
  bool checkedHeaders = false;
  // Seventy pictures are more than two key-frame intervals of 30, so the interval can be checked
  // without any key frame being asked for.
  for (uint64_t i = 0; i < 70; ++i) {
    ASSERT_TRUE(e->Submit(input(patches(w, h, int(i)), i)));
    for (auto& au : drain(*e)) {
      order.push_back(au.CaptureSeq);
      if (au.Keyframe) keys.push_back(int(au.CaptureSeq));
      const bytes& payload = *au.Payload;
      if (au.Keyframe) {
        // Start code, SPS, start code, PPS, then the picture.
        ASSERT_GE(payload.size(), 5u);
        EXPECT_EQ(bytes(payload.begin(), payload.begin() + 5), (bytes{0, 0, 0, 1, 0x67}));
        // The parameter sets must come with every key frame, not just the first, so that a
        // receiver can join at each one.
        auto nals = units(payload);
        ASSERT_GE(nals.size(), 3u);
        EXPECT_EQ(nals[0][0] & 0x1F, 7);
        EXPECT_EQ(nals[1][0] & 0x1F, 8);
        if (!checkedHeaders) {
          checkedHeaders = true;
          EXPECT_EQ(nals[0][1], 77) << "profile: Main";
          // Skips the unit's type byte. The two ids before the entropy flag have variable length,
          // so they must be read to find the flag's place.
          bitReader pps(bytes(nals[1].begin() + 1, nals[1].end()));
          pps.ue();  // pic_parameter_set_id
          pps.ue();  // seq_parameter_set_id
          EXPECT_EQ(pps.bit(), 1) << "entropy coding: CABAC";
        }
      }
      pkt->data = const_cast<uint8_t*>(payload.data());
      pkt->size = int(payload.size());
      ASSERT_EQ(avcodec_send_packet(dec, pkt), 0);
      // Takes out all pictures that are ready; the loop ends when the decoder wants more input.
      while (avcodec_receive_frame(dec, frame) == 0) {
        ++decoded;
        EXPECT_EQ(frame->width, w);
        EXPECT_EQ(frame->height, h);
        // The stream must state the range and matrix that its colours were converted with, or
        // players would show them shifted. They are also the ones that rgbAt assumes.
        EXPECT_EQ(frame->color_range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(frame->colorspace, AVCOL_SPC_SMPTE170M);
        // The middle of each quarter, within a few levels of what was drawn.
        const int want[4][3] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {235, 235, 235}};
        // These points lie at rows 60 and 180, well away from the moving band in rows 116 to 123,
        // so the same colours hold for every picture.
        const int at[4][2] = {
            {w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
        for (int q = 0; q < 4; ++q) {
          auto got = rgbAt(frame, at[q][0], at[q][1]);
          for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got[c], want[q][c], 8) << "quarter " << q << " channel " << c;
          }
        }
      }
    }
  }
  // The decoder is never flushed, so 70 pictures out of 70 units also shows that none is delayed.
  EXPECT_EQ(decoded, 70);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], 0);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 30);
  EXPECT_GE(69 - keys.back(), 0);
  // The distance from the last key frame to the final picture, 69, is checked as well. Without
  // this, a stream whose only key frame is picture 0 would pass the loop above.
  EXPECT_LE(69 - keys.back(), 30);

  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
}

// ---- the VA-API path, up to its device ----------------------------------------------------

TEST(H264Vaapi, NoDeviceIsAClearFailureAndTheEncoderFallsBack) {
  int status = 0;
  std::string why;
  // Asks for VA-API directly, past the choice made by h264Probe, and collects the reason for the
  // failure in why.
  auto s = vt_create_kind(H264Kind::vaapi, 64, 48, 1'000'000, &status, {}, &why);
  if (s) GTEST_SKIP() << "this machine has a VA-API device";
  EXPECT_LT(status, 0);
  EXPECT_THAT(why, ::testing::AnyOf(HasSubstr("no VA-API device"), HasSubstr("h264_vaapi")));
  EXPECT_THAT(why, HasSubstr("libavcodec error"));
  // The probe settles on x264 and keeps the reason why VA-API was not used, so encoders can still
  // be made.
  const H264Probe& probe = h264Probe();
  ASSERT_TRUE(probe.available);
  EXPECT_EQ(probe.kind, H264Kind::x264);
  EXPECT_FALSE(probe.vaapiWhy.empty());
  EXPECT_TRUE(makeEncoder(64, 48));
}

TEST(H264Vaapi, NV12IsTheI420PictureWithItsChromaInterleaved) {
  auto img = patches(64, 48, 3);
  // NV12 has one chroma plane of 24 rows with 32 pairs each, so its stride is 64, while I420 has
  // two planes with a stride of 32.
  bytes y1(64 * 48), u(32 * 24), v(32 * 24), y2(64 * 48), uv(64 * 24);
  uint8_t* i420[3] = {y1.data(), u.data(), v.data()};
  const int i420Strides[3] = {64, 32, 32};
  vt_rgba_to_i420(img->Pix.data(), img->Stride, 64, 48, i420, i420Strides);
  uint8_t* nv12[2] = {y2.data(), uv.data()};
  const int nv12Strides[2] = {64, 64};
  vt_rgba_to_nv12(img->Pix.data(), img->Stride, 64, 48, nv12, nv12Strides);
  EXPECT_EQ(y1, y2);
  for (size_t i = 0; i < u.size(); ++i) {
    // Each pair holds U first and then V; the other way round would swap red and blue tones.
    ASSERT_EQ(uv[2 * i], u[i]) << i;
    ASSERT_EQ(uv[2 * i + 1], v[i]) << i;
  }
  // The red quarter's luma in limited range: 16 + 0.257 * 220 + 0.504 * 30 + 0.098 * 30,
  // about 91 (full range would give about 86, BT.709 about 80).
  EXPECT_NEAR(y1[0], 91, 2);
}

}  // namespace
}  // namespace sd::encoder
