/*
 * Exercises the two screen encoders, plain JPEG and the tile batch that puts a 44-byte header
 * before one JPEG, together with the FIFO that pairs drained output with its capture metadata. The
 * early tests pin header bytes, quality clamping and the refresh flag that a TileBatch carries
 * from one Encode to the next. The middle ones drive Submit and Drain through the shared
 * AsyncEncoder interface, covering errors, cancellation and order. The last ones write payload and
 * source pixels to temporary files, run a Python script on them and check the JSON it prints.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop_picture.h"
#include "screen/jpeg_encoder.h"

namespace sd::encoder {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<const Image> picture(int w, int h, uint32_t seed = 1) {
  return std::make_shared<const Image>(sd::testing::desktopPicture(w, h, seed));
}

TEST(TileBatch, HeaderByteVector) {
  std::vector<uint8_t> jpeg(50000, 0xAB);
  auto p = buildTileBatchV1(1920, 1080, true, 40, jpeg.data(), jpeg.size());
  // 24 bytes of batch header and 20 of tile record precede the 50000 JPEG bytes, so the JPEG
  // starts at offset 44.
  ASSERT_EQ(p.size(), 50044u);
  std::vector<uint8_t> head(p.begin(), p.begin() + 44);
  std::vector<uint8_t> want = {
      0x54, 0x42, 0x56, 0x31, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x07, 0x80,
      0x00, 0x00, 0x04, 0x38, 0x07, 0x80, 0x04, 0x38, 0x00, 0x00, 0x00, 0x00,  // batch header
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38,
      0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0xC3, 0x50};  // tile record
  EXPECT_EQ(head, want);
  EXPECT_EQ(p[44], 0xAB);
  EXPECT_EQ(p.back(), 0xAB);
  // Without a full refresh only the low bit of byte 5 goes: 0x03 becomes 0x02.
  EXPECT_EQ(buildTileBatchV1(1920, 1080, false, 40, jpeg.data(), jpeg.size())[5], 0x02);
}

TEST(TileBatch, QualityByteIsClamped) {
  struct Case {
    int q;
    // 254 is the highest level written: 255 and 1000 both come out as 254, and -5 as 0.
    uint8_t want;
  } cases[] = {{-5, 0}, {0, 0}, {40, 40}, {254, 254}, {255, 254}, {1000, 254}};
  for (const auto& c : cases) {
    EXPECT_EQ(tileQualityLevel(c.q), c.want) << c.q;
    // A null pointer with length 0 is enough here, since only the quality byte at offset 37 is
    // read.
    EXPECT_EQ(buildTileBatchV1(8, 8, false, c.q, nullptr, 0)[37], c.want) << c.q;
  }
  // Through the encoder: a quality over 254 still encodes and is written as 254.
  TileBatch tb;
  tb.SetQuality(300);
  auto r = tb.Encode(*picture(32, 16));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r->payload)[37], 254);
}

TEST(TileBatch, FullRefreshFlags) {
  TileBatch tb;
  auto small = picture(64, 32), other = picture(48, 32);
  // Returns byte 5 of the next batch. The checks are EXPECT because ASSERT does a bare return,
  // which a lambda returning a value can't contain.
  auto flags = [&](const std::shared_ptr<const Image>& img) {
    auto r = tb.Encode(*img);
    EXPECT_TRUE(r);
    // Stays false even for a full refresh, which shows only in the payload's flags.
    EXPECT_FALSE(r->keyframe);
    return r ? (*r->payload)[5] : 0;
  };
  EXPECT_EQ(flags(small), 3);  // first batch
  EXPECT_EQ(flags(small), 2);
  // The request is one-shot: it stays pending until the next Encode, which writes 3 and clears it,
  // so the batch after that is back to 2.
  tb.RequestKeyframe();
  EXPECT_TRUE(tb.ResetPending());
  EXPECT_EQ(flags(small), 3);
  EXPECT_FALSE(tb.ResetPending());
  EXPECT_EQ(flags(small), 2);
  EXPECT_EQ(flags(other), 3);  // canvas change
  EXPECT_EQ(flags(other), 2);
  ASSERT_TRUE(tb.Close());
  EXPECT_EQ(flags(other), 3);  // first after Close
}

TEST(TileBatch, CanvasOutOfRangeChangesNothing) {
  TileBatch tb;
  // Uses up the refresh that a first batch gets anyway, so the 3 at the end can't be put down to a
  // new encoder.
  ASSERT_TRUE(tb.Encode(*picture(16, 16)));
  tb.RequestKeyframe();
  struct Case {
    int w, h;
    const char* want;
  } cases[] = {{16385, 8, "tilebatch: canvas 16385x8 out of range (1..16384)"},
               {8, 0, "tilebatch: canvas 8x0 out of range (1..16384)"},
               {0, 0, "tilebatch: canvas 0x0 out of range (1..16384)"}};
  for (const auto& c : cases) {
    Image img;
    img.W = c.w;
    img.H = c.h;  // no pixels are needed to be refused
    auto r = tb.Encode(img);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(tb.ResetPending());
  auto r = tb.Encode(*picture(16, 16));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r->payload)[5], 3);  // the pending reset is still honoured, size unchanged
}

TEST(JPEGEncoder, ErrorsAreWrapped) {
  Image broken;
  broken.W = 4;
  broken.H = 4;
  // 4 pixels of 4 bytes make 16, so the stride is consistent and the missing buffer is the only
  // defect.
  broken.Stride = 16;  // no pixel buffer
  JPEG j;
  auto r = j.Encode(broken);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to encode jpeg: "));
  TileBatch tb;
  auto t = tb.Encode(broken);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), HasSubstr("tilebatch: jpeg encode: "));
  FrameInput bad;
  bad.Img = std::make_shared<const Image>(broken);
  // The encode error comes back from Submit itself, not from a later Drain.
  EXPECT_FALSE(j.Submit(bad));
  auto d = j.Drain(*Context::background());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());  // a failed encode queues nothing
}

TEST(JPEGEncoder, SubmitAndDrainKeepOrderAndMetadata) {
  for (bool tile : {false, true}) {
    JPEG j;
    TileBatch tb;
    // Both arms are cast because the two encoder types differ and the conditional needs one common
    // reference type.
    AsyncEncoder& enc = tile ? static_cast<AsyncEncoder&>(tb) : static_cast<AsyncEncoder&>(j);
    auto now = Clock::now();
    for (uint64_t i = 0; i < 2; ++i) {
      FrameInput in;
      in.Img = picture(64, 48, static_cast<uint32_t>(i));
      // Sequence, frame hash and PTS all vary with i, so swapped or mixed-up records would show in
      // the checks below.
      in.CaptureSeq = 10 + i;
      in.CapturedAt = now;
      in.ScaleDur = std::chrono::microseconds(5);
      in.FrameID = transport::FrameID{99 + i, 1, 2, 40, 128, 96};
      in.PTSMS = 1000 + i;
      in.Meta.MonitorIndex = 1;
      in.Meta.SendW = 64;
      in.Meta.Codec = 7;  // overwritten by the encoder
      ASSERT_TRUE(enc.Submit(in));
    }
    auto cancelled = Context::withCancel(Context::background());
    cancelled->cancel();
    // The context is already cancelled, so Drain has to report that before it takes anything off
    // the queue.
    auto c = enc.Drain(*cancelled);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "context canceled");
    auto d = enc.Drain(*Context::background());  // kept through the cancelled drain
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 2u);
    for (uint64_t i = 0; i < 2; ++i) {
      const EncodedAU& au = (*d)[i];
      EXPECT_EQ(au.CaptureSeq, 10 + i);
      EXPECT_EQ(au.PTSMS, 1000 + i);
      EXPECT_EQ(au.FrameID.Hash, 99 + i);
      EXPECT_EQ(au.CapturedAt, now);
      EXPECT_EQ(au.ScaleDur, std::chrono::microseconds(5));
      EXPECT_GT(au.EncodeDur.count(), 0);
      EXPECT_EQ(au.Meta.Codec, tile ? 2 : 0);
      EXPECT_FALSE(au.Keyframe);
      EXPECT_EQ(au.Meta.MonitorIndex, 1);
      ASSERT_TRUE(au.Payload);
      EXPECT_EQ((*au.Payload)[tile ? 44 : 0], 0xFF);  // JPEG SOI
    }
    auto again = enc.Drain(*Context::background());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
}

TEST(MetaFIFO, OrderAcrossGrowthAndEmptyError) {
  metaFIFO f;
  EncodedAU au;
  auto empty = f.attach(au);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "encoder: AU drained but metadata FIFO is empty (submit order must equal output "
            "order; B-frames not allowed)");
  auto rec = [](uint64_t seq) {
    frameMeta m;
    m.captureSeq = seq;
    return m;
  };
  uint64_t next = 0;
  for (uint64_t i = 0; i < 3; ++i) f.push(rec(i));
  // Taking one record out before the next pushes moves the read position off the start, so the
  // later growth happens with wrapped contents.
  ASSERT_TRUE(f.attach(au));
  EXPECT_EQ(au.CaptureSeq, next++);
  for (uint64_t i = 3; i < 20; ++i) f.push(rec(i));  // wraps, then grows
  // 3 pushed, 1 taken and 17 more pushed (3 to 19) leave 19.
  EXPECT_EQ(f.len(), 19u);
  while (f.len() > 0) {
    ASSERT_TRUE(f.attach(au));
    EXPECT_EQ(au.CaptureSeq, next++);
  }
  f.push(rec(77));
  f.reset();
  EXPECT_EQ(f.len(), 0u);
  EXPECT_FALSE(f.attach(au));
}

// Decodes the payloads with Pillow (an independent decoder) and compares the pixels.
class IndependentDecode : public ::testing::Test {
 protected:
  // Returns the script's JSON, or a discarded value if the output doesn't parse. That failure is
  // already recorded here, so callers only need to test is_discarded before reading fields.
  nlohmann::json check(const char* kind, const std::vector<uint8_t>& payload, const Image& in) {
    // Process id and kind keep test processes running side by side out of each other's files.
    auto dir = std::filesystem::temp_directory_path() /
               ("sorvel-decode-" + std::to_string(getpid()) + "-" + kind);
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the payload is on disk before
    // the script starts; raw needs its explicit close for the same reason.
    std::ofstream(dir / "payload", std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::ofstream raw(dir / "raw", std::ios::binary);
    // Goes row by row so that any stride padding stays out and the file holds exactly W * H * 4
    // bytes.
    for (int y = 0; y < in.H; ++y) raw.write(reinterpret_cast<const char*>(in.row(y)), in.W * 4);
    raw.close();
    // Stderr is merged in so that a Python traceback ends up in the failure message.
    std::string cmd = std::string("/usr/bin/python3 ") + SORVEL_SOURCE_DIR +
                      "/tests/support/decode_check.py " + kind + " " + (dir / "payload").string() +
                      " " + (dir / "raw").string() + " " + std::to_string(in.W) + " " +
                      std::to_string(in.H) + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    std::filesystem::remove_all(dir);
    auto j = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }
};

TEST_F(IndependentDecode, JPEGMatchesInputWithinQualityTolerance) {
  // Mean absolute error per channel allowed at each quality on the desktop-like picture.
  struct Case {
    int q;
    // The cases must stay in rising quality, because each mean is also compared with the one
    // before.
    double maxMean;
  } cases[] = {{20, 12.0}, {40, 8.5}, {50, 7.5}, {90, 2.5}};
  auto img = picture(320, 200);
  // Large enough that the first case passes the comparison with its predecessor.
  double last = 1e9;
  for (const auto& c : cases) {
    JPEG j;
    j.SetQuality(c.q);
    auto r = j.Encode(*img);
    ASSERT_TRUE(r);
    auto res = check("jpeg", *r->payload, *img);
    if (res.is_discarded()) continue;
    EXPECT_EQ(res["width"], 320);
    EXPECT_EQ(res["height"], 200);
    EXPECT_EQ(res["baseline"], true);
    EXPECT_EQ(res["subsampling"], 2) << "4:2:0 expected";
    double mean = res["mean_abs_err"];
    EXPECT_LT(mean, c.maxMean) << "q" << c.q;
    EXPECT_LT(mean, last) << "higher quality should not be worse";
    last = mean;
  }
}

TEST_F(IndependentDecode, TileBatchMatchesInput) {
  auto img = picture(256, 144, 3);
  TileBatch tb;
  tb.SetQuality(50);
  auto r = tb.Encode(*img);
  ASSERT_TRUE(r);
  auto res = check("tilebatch", *r->payload, *img);
  ASSERT_FALSE(res.is_discarded());
  EXPECT_EQ(res["tile"]["flags"], 3);
  EXPECT_EQ(res["tile"]["canvas"], nlohmann::json({256, 144}));
  EXPECT_EQ(res["tile"]["grid"], nlohmann::json({256, 144}));
  // A single tile covers the whole canvas.
  EXPECT_EQ(res["tile"]["tile"], nlohmann::json({0, 0, 256, 144}));
  EXPECT_EQ(res["tile"]["quality"], 50);
  EXPECT_EQ(res["width"], 256);
  EXPECT_EQ(res["baseline"], true);
  EXPECT_LT(res["mean_abs_err"].get<double>(), 8.5);
}

}  // namespace
}  // namespace sd::encoder
