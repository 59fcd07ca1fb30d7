// The screen send loop with a scripted capture source, the real JPEG and tile-batch
// encoders, a recording connection and a clock that only the pacing sleep moves.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <regex>

#include "app/send_run.h"
#include "screen/send_loop.h"
#include "screen/vt_encoder.h"
#include "screen_fixture.h"
#include "telemetry/tracer.h"

namespace sd {
namespace {

using namespace std::chrono_literals;
using screentest::FakeSource;
using screentest::Lines;
using screentest::LoopRig;
using screentest::solid;

std::pair<int, int> jpegSize(const std::string& data) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<unsigned long>(data.size()), &w, &ht, &sub, &cs);
  tjDestroy(h);
  return rc == 0 ? std::pair{w, ht} : std::pair{-1, -1};
}

// The red value of the decoded picture's top-left pixel; -1 when it does not decode.
int jpegRed(const std::string& data) {
  auto [w, ht] = jpegSize(data);
  if (w <= 0) return -1;
  std::vector<unsigned char> px(static_cast<size_t>(w) * ht * 3);
  tjhandle h = tjInitDecompress();
  int rc = tjDecompress2(h, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<unsigned long>(data.size()), px.data(), w, 0, ht, TJPF_RGB, 0);
  tjDestroy(h);
  return rc == 0 ? px[0] : -1;
}

uint32_t be32(const std::string& s, size_t off) {
  return uint32_t(uint8_t(s[off])) << 24 | uint32_t(uint8_t(s[off + 1])) << 16 |
         uint32_t(uint8_t(s[off + 2])) << 8 | uint8_t(s[off + 3]);
}

// Trace lines, collected.
struct TraceLines {
  std::mutex mu;
  std::vector<nlohmann::json> lines;
  telemetry::Tracer::Writer writer() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.push_back(nlohmann::json::parse(l));
    };
  }
  std::vector<nlohmann::json> of(const std::string& type) {
    std::lock_guard lk(mu);
    std::vector<nlohmann::json> out;
    for (auto& l : lines)
      if (l["type"] == type) out.push_back(l);
    return out;
  }
};

int countPrefix(const std::string& prefix) {
  int n = 0;
  for (auto& l : Lines::get().all()) n += l.starts_with(prefix);
  return n;
}

class SendLoop : public ::testing::Test {
 protected:
  void SetUp() override { Lines::get().start(); }
  void TearDown() override { Lines::get().stop(); }
};

TEST(SendLoopParts, QualityTable) {
  EXPECT_EQ(qualityFor(0), (qualityParams{50ms, 50, 1}));
  EXPECT_EQ(qualityFor(1), (qualityParams{100ms, 40, 1}));
  EXPECT_EQ(qualityFor(2), (qualityParams{100ms, 20, 2}));
  EXPECT_EQ(qualityFor(3), (qualityParams{200ms, 20, 4}));
  EXPECT_EQ(qualityFor(7), qualityFor(3));
  EXPECT_EQ(qualityFor(-1), qualityFor(3));
}

TEST(SendLoopParts, CappedH264Size) {
  struct C {
    int w, h, ww, wh;
  };
  for (auto c : std::vector<C>{{3200, 1800, 2560, 1440},
                               {3024, 1964, 2560, 1662},
                               {1512, 982, 1512, 982},
                               {1365, 767, 1364, 766},
                               {1800, 3200, 1440, 2560},
                               {2561, 1, 2560, 2}}) {
    EXPECT_EQ(cappedH264Size(c.w, c.h), std::pair(c.ww, c.wh)) << c.w << "x" << c.h;
  }
}

TEST(SendLoopParts, StaleAndSizeLimits) {
  auto t0 = Clock::now();
  EXPECT_FALSE(isStaleAU(t0, t0 + 3000ms, 3000ms));  // exactly the threshold is not stale
  EXPECT_TRUE(isStaleAU(t0, t0 + 3001ms, 3000ms));
  EXPECT_FALSE(isStaleAU(t0, t0 + 1h, 0ms));  // guard off
  EXPECT_FALSE(isStaleAU(t0, t0 + 1h, -5ms));
  EXPECT_FALSE(isStaleAU({}, t0, 250ms));  // no capture time
  EXPECT_FALSE(AUExceedsLimit(9437184));
  EXPECT_TRUE(AUExceedsLimit(9437185));
}

TEST(SendLoopParts, Pacing) {
  auto t0 = Clock::now();
  EXPECT_EQ(paceRemaining(t0, t0 + 10ms, false, 100ms), 100ms);  // a fixed sleep
  EXPECT_EQ(paceRemaining(t0, t0 + 500ms, false, 200ms), 200ms);
  EXPECT_EQ(paceRemaining(t0, t0 + 10ms, true, 100ms), kH264Slot - 10ms);
  EXPECT_EQ(paceRemaining(t0, t0 + 40ms, true, 100ms), 0ns);
  EXPECT_EQ(paceRemaining(t0, t0, true, 100ms), kH264Slot);
  EXPECT_EQ(paceRemaining(t0, t0 - 1ms, true, 100ms), kH264Slot);
}

TEST(SendLoopParts, PresentationTimeAndEpisodes) {
  auto mono = Clock::now();
  auto wall = std::chrono::system_clock::now();
  ClockPair now{mono, wall};
  EXPECT_EQ(presentationMS(mono - 250ms, wall - 1250ms, now), 1000u);
  EXPECT_EQ(presentationMS(mono - 2s, wall - 1s, now), 0u);  // captured before the session
  staleEpisode e;
  EXPECT_FALSE(e.onFresh().has_value());
  EXPECT_TRUE(e.onStale());
  EXPECT_FALSE(e.onStale());
  EXPECT_FALSE(e.onStale());
  EXPECT_EQ(e.onFresh(), std::optional<int64_t>(2));
  EXPECT_FALSE(e.onFresh().has_value());
}

TEST(SendLoopParts, CaptureFrameSizes) {
  auto t = Clock::now();
  auto now = [t] { return ClockPair{t, std::chrono::system_clock::now()}; };
  auto session = std::chrono::system_clock::now() - 1s;
  FakeSource src({{100, 50, 1612, 1032}});
  ASSERT_TRUE(src.Start(0));
  src.setPicture(solid(1512, 982, 1, 2, 3), t);
  // Level 2 JPEG: half size, offsets and level in the description.
  auto c = captureFrame(src, 0, 2, 2, false, false, session, now);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->meta, (transport::FrameMeta{0, false, 0, 1512, 982, 756, 491, 100, 50, 2}));
  EXPECT_EQ(src.wanted(), std::pair(0, 0));
  EXPECT_GE(c->ptsMS, 999u);
  // Divisor 1 (tile batches and H.264 use it): full size.
  c = captureFrame(src, 0, 1, 2, false, false, session, now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->meta.SendW, 1512);
  EXPECT_EQ(c->meta.SendH, 982);
  // H.264 asks the source for the capped size and waits for pictures of that size.
  FakeSource big({{0, 0, 3200, 1800}});
  ASSERT_TRUE(big.Start(0));
  big.setPicture(solid(3200, 1800, 0, 0, 0), t);
  auto h = captureFrame(big, 0, 4, 3, true, false, session, now);
  EXPECT_TRUE(!h && h.error().is(capture::errNoFrameAvailable()));
  EXPECT_EQ(big.wanted(), std::pair(2560, 1440));
  big.setPicture(solid(2560, 1440, 0, 0, 0), t);
  h = captureFrame(big, 0, 4, 3, true, false, session, now);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->meta.SendW, 2560);
  EXPECT_EQ(h->meta.SendH, 1440);
  EXPECT_EQ(h->meta.ScreenW, 3200);
  // A display one pixel wide has no H.264 size: its own size is sent, for the encoder to
  // refuse, rather than a size no source makes.
  FakeSource thin({{0, 0, 1, 600}});
  ASSERT_TRUE(thin.Start(0));
  thin.setPicture(solid(1, 600, 0, 0, 0), t);
  h = captureFrame(thin, 0, 1, 1, true, false, session, now);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(thin.wanted(), std::pair(0, 0));
  EXPECT_EQ(h->meta.SendW, 1);
  EXPECT_EQ(h->meta.SendH, 600);
  // A display that does not exist.
  auto bad = captureFrame(src, 3, 1, 1, false, false, session, now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to get display bounds: capture: display 3 out of range");
}

// A source with the stream alone: every other ability keeps the default of Source.
class StreamOnlySource : public capture::Source {
 public:
  StreamOnlySource(capture::Rect display, std::shared_ptr<const Image> pic)
      : display_(display), pic_(std::move(pic)) {}
  Status Start(int) override { return {}; }
  void Stop() override {}
  Result<capture::Frame> Capture(int) override {
    return capture::Frame{pic_, capture::Clock::now(), {}, {}};
  }
  Result<capture::Rect> DisplayBounds(int) override { return display_; }
  int NumDisplays() override { return 1; }

 private:
  capture::Rect display_;
  std::shared_ptr<const Image> pic_;
};

TEST(SendLoopParts, ASourceWithoutAbilitiesGetsThePlainPath) {
  auto t = Clock::now();
  auto now = [t] { return ClockPair{t, std::chrono::system_clock::now()}; };
  auto session = std::chrono::system_clock::now() - 1s;
  auto pic = solid(3200, 1800, 9, 8, 7);
  StreamOnlySource src({0, 0, 3200, 1800}, pic);
  EXPECT_FALSE(src.ShowsCursor());
  EXPECT_TRUE(src.CaptureSnapshot(0).error().is(capture::errSnapshotUnsupported()));
  EXPECT_FALSE(src.CheckoutAge().has_value());
  EXPECT_EQ(src.DroppedFrames(), 0u);
  // H.264 sends the display's size when the source cannot scale to the capped one.
  auto h = captureFrame(src, 0, 1, 3, true, false, session, now);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->meta.SendW, 3200);
  EXPECT_EQ(h->meta.SendH, 1800);
  // JPEG level 2: the loop makes the half-size copy itself, from the stream's picture even
  // while boosted.
  auto j = captureFrame(src, 0, 2, 2, false, true, session, now);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->meta.SendW, 1600);
  EXPECT_EQ(j->pic.Img, pic);
  EXPECT_EQ(j->pic.Reduced.Img, nullptr);
  EXPECT_EQ(acquireFrame(src, 0, true)->Img, pic);
}

TEST(SendLoopParts, AcquireUsesTheSnapshotOnlyWhileBoosted) {
  FakeSource src({{0, 0, 8, 8}});
  ASSERT_TRUE(src.Start(0));
  auto stream = solid(8, 8, 1, 1, 1), snap = solid(8, 8, 2, 2, 2);
  src.setPicture(stream, Clock::now());
  EXPECT_EQ(acquireFrame(src, 0, true)->Img, stream);  // no screenshot possible: the stream
  src.setSnapshot(snap, Clock::now());
  EXPECT_EQ(acquireFrame(src, 0, true)->Img, snap);
  EXPECT_EQ(acquireFrame(src, 0, false)->Img, stream);
}

TEST(SendLoopParts, ScaleTakesTheSourcesCopyOrReusesItsBuffer) {
  std::shared_ptr<const Image> pic = solid(64, 32, 200, 100, 50);
  const capture::Frame f{pic, {}, {}, {}};
  std::shared_ptr<Image> scratch;
  EXPECT_EQ(scaleFrame(f, 64, 32, scratch), pic);  // already the send size
  EXPECT_EQ(scratch, nullptr);
  auto a = scaleFrame(f, 32, 16, scratch);
  EXPECT_EQ(a->W, 32);
  EXPECT_EQ(a->row(8)[16 * 4], 200);
  const Image* first = a.get();
  a.reset();
  EXPECT_EQ(scaleFrame(f, 32, 16, scratch).get(), first);  // reused once released
  auto held = scaleFrame(f, 32, 16, scratch);
  EXPECT_NE(scaleFrame(f, 32, 16, scratch).get(), held.get());  // not while held

  // A reduced copy the source made is taken as it is when it has the send size.
  std::shared_ptr<const Image> copy = solid(32, 16, 1, 2, 3);
  const capture::Frame withCopy{pic, {}, {}, {copy, {}}};
  EXPECT_EQ(scaleFrame(withCopy, 32, 16, scratch), copy);
  EXPECT_EQ(scaleFrame(withCopy, 64, 32, scratch), pic);
  auto other = scaleFrame(withCopy, 16, 8, scratch);
  EXPECT_NE(other, copy);
  EXPECT_EQ(other->W, 16);
  EXPECT_EQ(other->row(4)[8 * 4], 200);
}

// --- the loop ---

TEST_F(SendLoop, StillScreenSendsOnceThenRefreshesEveryThreeSeconds) {
  LoopRig rig;
  rig.approve();
  TraceLines trace;
  rig.app->tracer = telemetry::NewTracer(trace.writer(), rig.clock->now(), 8192);
  rig.src->setPicture(solid(64, 48, 10, 200, 30), rig.clock->now());
  rig.runIterations(61);  // 0 s .. 6 s in steps of 100 ms
  rig.app->tracer->Close();

  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 3u);  // at 0 s, 3 s and 6 s
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].seq, i);
    EXPECT_EQ(frames[i].codec, 0);
    EXPECT_EQ(jpegSize(frames[i].payload), std::pair(64, 48));
  }
  // Every frame is followed by its metadata before the next capture.
  auto order = rig.conn->order();
  auto texts = rig.conn->texts();
  size_t t = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == "text") {
      ++t;
      continue;
    }
    ASSERT_LT(i + 1, order.size());
    EXPECT_EQ(order[i + 1], "text");
    EXPECT_TRUE(texts[t].contains("monitor"));
  }
  auto metas = rig.conn->metas();
  ASSERT_EQ(metas.size(), 3u);
  EXPECT_EQ(metas[0]["monitor"], nlohmann::json::parse("[64,48,64,48,0,0]"));
  EXPECT_EQ(metas[0]["quality"], 1);
  // The display count went out once, after the first iteration.
  int counts = 0;
  for (auto& m : texts) counts += m.contains("number_of_monitors");
  EXPECT_EQ(counts, 1);
  // The skips are counted and the run of 29 is reported with the next frame sent.
  auto report = rig.client->tele->Snapshot(false);
  EXPECT_EQ(report.framesSent, 3u);
  EXPECT_EQ(report.framesSkipped, 58u);
  EXPECT_EQ(report.skipRunLength.count, 2u);
  EXPECT_EQ(report.skipRunLength.max, 29);
  auto sends = trace.of("send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0]["skip_run_length"], 0);
  EXPECT_EQ(sends[1]["skip_run_length"], 29);
  EXPECT_EQ(sends[2]["should_submit"], true);
  EXPECT_TRUE(trace.of("drop").empty());  // the refresh of a still screen is not stale
  EXPECT_EQ(countPrefix("Monitor: left=0, top=0, width=64, height=48"), 3);
  // On the way out the capture was stopped.
  EXPECT_EQ(rig.src->starts(), 1);
  EXPECT_EQ(rig.src->stops(), 1);
}

TEST_F(SendLoop, MetadataWriteIsNotWaitedForAndItsFailureEndsTheRun) {
  const std::string failed =
      "Failed to send metadata: failed to send metadata: websocket write: broken pipe";
  {
    // Known at once: the run ends in the iteration that sent it.
    LoopRig rig;
    rig.approve();
    rig.src->setPicture(solid(64, 48, 10, 200, 30), rig.clock->now());
    rig.conn->failTexts(true);
    EXPECT_EQ(rig.runIterations(5), 0);
    EXPECT_EQ(rig.conn->frameCount(), 1u);
    EXPECT_TRUE(Lines::get().has(failed));
    EXPECT_EQ(countPrefix("Monitor: "), 0);
  }
  Lines::get().clear();
  {
    // Known later: the loop goes on meanwhile, counts the write once its outcome is in,
    // and ends at the start of the first iteration that finds it failed.
    LoopRig rig;
    rig.approve();
    rig.src->setPicture(solid(64, 48, 10, 200, 30), rig.clock->now());
    rig.conn->holdTexts(true);
    const int n = rig.runLoop([&](int k) {
      EXPECT_EQ(rig.conn->metas().size(), static_cast<size_t>(k));
      EXPECT_EQ(rig.client->tele->Snapshot(false).metaWrite.count, static_cast<size_t>(k - 1));
      rig.conn->releaseTexts(k == 1 ? Status{} : Status(fail("websocket write: broken pipe")));
      rig.src->setPicture(solid(64, 48, 10 + 40 * k, 200, 30), rig.clock->now());
      return k < 5;
    });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(rig.conn->frameCount(), 2u);
    EXPECT_EQ(rig.client->tele->Snapshot(false).metaWrite.count, 1u);
    EXPECT_TRUE(Lines::get().has(failed));
    EXPECT_EQ(countPrefix("Monitor: "), 2);
  }
}

TEST_F(SendLoop, SourceHashIsUsedOnlyWhenMadeWithTheRunsSeed) {
  LoopRig rig;
  rig.approve();
  const auto t = rig.clock->now();
  rig.src->setPicture(solid(64, 48, 40, 40, 40), t);
  uint64_t seed = 0;
  rig.runLoop([&](int k) {
    auto at = rig.clock->now();
    switch (k) {
      case 1:  // the first picture carried no hash and was hashed by the loop
        seed = rig.src->hashSeed();
        rig.src->setPicture(solid(64, 48, 120, 120, 120), at, 0, {seed, 42, {}});
        break;
      case 2:  // other pixels, same hash from the source: taken as unchanged
        rig.src->setPicture(solid(64, 48, 200, 200, 200), at, 0, {seed, 42, {}});
        break;
      case 3:  // a hash made with another seed is not compared: the loop hashes again
        rig.src->setPicture(solid(64, 48, 200, 200, 200), at, 0, {seed ^ 1, 42, {}});
        break;
    }
    return k < 4;
  });
  EXPECT_NE(seed, 0u);
  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NEAR(jpegRed(frames[0].payload), 40, 4);
  EXPECT_NEAR(jpegRed(frames[1].payload), 120, 4);
  EXPECT_NEAR(jpegRed(frames[2].payload), 200, 4);
}

TEST_F(SendLoop, SourcesReducedCopyIsSentWhenItHasTheSendSize) {
  LoopRig rig;
  rig.approve();
  {
    std::lock_guard lk(rig.app->mu);
    rig.app->qualityLevel = 2;  // JPEG at half size
  }
  rig.src->setPicture(solid(64, 48, 40, 40, 40), rig.clock->now(), 0, {},
                      solid(32, 24, 160, 160, 160));
  // A picture without its full-size image can be told apart only by a hash made with this
  // run's seed, and sent only with a copy of the send size: otherwise the loop waits for
  // the next one.
  auto copyAlone = [&](uint64_t seed, uint64_t hash, int w, int h, uint8_t red) {
    rig.src->setPicture(nullptr, rig.clock->now(), 0, {seed, hash, 1ns}, solid(w, h, red, 0, 0));
  };
  rig.runLoop([&](int k) {
    const uint64_t seed = rig.src->hashSeed();
    if (k == 1) {  // a copy of another size is not used: the loop scales the picture
      rig.src->setPicture(solid(64, 48, 80, 80, 80), rig.clock->now(), 0, {},
                          solid(16, 12, 160, 160, 160));
    }
    if (k == 2) copyAlone(seed ^ 1, 5, 32, 24, 200);
    if (k == 3) copyAlone(seed, 6, 32, 24, 120);
    if (k == 4) copyAlone(seed, 7, 16, 12, 220);
    if (k == 5) copyAlone(seed, 8, 32, 24, 40);
    return k < 6;
  });
  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 4u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(jpegSize(frames[i].payload), std::pair(32, 24)) << i;
    EXPECT_NEAR(jpegRed(frames[i].payload), (std::array{160, 80, 120, 40}[i]), 4) << i;
  }
}

TEST_F(SendLoop, QualityLevelsAndCodecsDecideTheSentSize) {
  struct Want {
    const char* name;
    int level;
    bool tile;
    int w, h;
    Clock::duration interval;
  };
  for (const auto& c : std::vector<Want>{{"level 2 JPEG", 2, false, 756, 491, 100ms},
                                         {"level 2 tile batches", 2, true, 1512, 982, 100ms},
                                         {"level 0 JPEG", 0, false, 1512, 982, 50ms},
                                         {"level 1 JPEG", 1, false, 1512, 982, 100ms},
                                         {"level 7 as 3", 7, false, 378, 245, 200ms}}) {
    SCOPED_TRACE(c.name);
    LoopRig rig(screentest::Env{}, {{0, 0, 1512, 982}});
    rig.approve();
    {
      std::lock_guard lk(rig.app->mu);
      rig.app->qualityLevel = c.level;
    }
    if (c.tile) rig.client->nego->OnViewerCaps({"tilebatch"}, "");
    rig.src->setPicture(solid(1512, 982, 90, 90, 90), rig.clock->now());
    rig.runIterations(2);
    auto frames = rig.conn->frames();
    ASSERT_EQ(frames.size(), 1u);
    if (c.tile) {
      EXPECT_EQ(frames[0].codec, 2);
      EXPECT_EQ(frames[0].payload.substr(0, 4), "TBV1");
      EXPECT_EQ(be32(frames[0].payload, 8), 1512u);
      EXPECT_EQ(be32(frames[0].payload, 12), 982u);
      EXPECT_EQ(uint8_t(frames[0].payload[5]), 3);  // the run starts with a full refresh
      EXPECT_EQ(jpegSize(frames[0].payload.substr(44)), std::pair(c.w, c.h));
    } else {
      EXPECT_EQ(frames[0].codec, 0);
      EXPECT_EQ(jpegSize(frames[0].payload), std::pair(c.w, c.h));
    }
    // The source is asked for copies at the size sent, when that is not the full size.
    EXPECT_EQ(rig.src->reducedSize(), c.w == 1512 ? std::pair(0, 0) : std::pair(c.w, c.h));
    auto meta = rig.conn->metas().at(0);
    EXPECT_EQ(meta["monitor"], (nlohmann::json{1512, 982, c.w, c.h, 0, 0}));
    EXPECT_EQ(meta["quality"], c.level);
    ASSERT_FALSE(rig.sleeps.empty());
    EXPECT_EQ(rig.sleeps[0], c.interval);
    // The capture stream was told when the next picture is wanted: one interval ahead.
    auto ahead = rig.src->announced();
    ASSERT_FALSE(ahead.empty());
    EXPECT_LE(ahead[0], c.interval);
    EXPECT_GT(ahead[0], c.interval - 50ms);
  }
}

TEST_F(SendLoop, NegotiationResultTakesEffectAtTheNextIteration) {
  LoopRig rig(screentest::Env{}, {{0, 0, 64, 48}});
  rig.approve();
  rig.src->setPicture(solid(64, 48, 255, 0, 0), rig.clock->now());
  int n = 0;
  rig.runLoop([&](int k) {
    // A new picture every iteration, so every iteration sends.
    rig.src->setPicture(solid(64, 48, uint8_t(k), 0, 0), rig.clock->now());
    if (k == 2) rig.app->onViewerCaps({"tilebatch"}, "");
    if (k == 4) rig.app->onDecodeFail();
    return ++n < 6;
  });
  std::vector<int> codecs;
  for (auto& f : rig.conn->frames()) codecs.push_back(f.codec);
  EXPECT_EQ(codecs, (std::vector<int>{0, 0, 2, 2, 0, 0}));
}

// The real H.264 encoder with a record of what it is asked.
struct H264Log {
  std::mutex mu;
  std::vector<std::pair<int, int>> made;
  std::vector<bool> forceKey;
  int closes = 0;
};

class RecordedH264 : public encoder::Encoder, public encoder::AsyncEncoder {
 public:
  RecordedH264(std::unique_ptr<encoder::Encoder> real, std::shared_ptr<H264Log> log)
      : real_(std::move(real)), log_(std::move(log)) {}
  encoder::AsyncEncoder* async() override { return this; }
  Result<encoder::Encoded> Encode(const Image& img) override { return real_->Encode(img); }
  uint8_t Codec() const override { return real_->Codec(); }
  void RequestKeyframe() override { real_->RequestKeyframe(); }
  void SetBitrate(int bps) override { real_->SetBitrate(bps); }
  Status Close() override {
    {
      std::lock_guard lk(log_->mu);
      ++log_->closes;
    }
    return real_->Close();
  }
  Status Submit(const encoder::FrameInput& in) override {
    {
      std::lock_guard lk(log_->mu);
      log_->forceKey.push_back(in.ForceKey);
    }
    return real_->async()->Submit(in);
  }
  Result<std::vector<encoder::EncodedAU>> Drain(const Context& ctx) override {
    return real_->async()->Drain(ctx);
  }

 private:
  std::unique_ptr<encoder::Encoder> real_;
  std::shared_ptr<H264Log> log_;
};

Result<std::unique_ptr<encoder::Encoder>> recordedH264(int w, int h, int bps,
                                                       std::shared_ptr<H264Log> log) {
  auto real = encoder::newVTEncoder(w, h, bps);
  if (!real) return fail(real.error());
  return std::make_unique<RecordedH264>(std::move(*real), std::move(log));
}

TEST_F(SendLoop, H264DisplaySwitchForcesAKeyFrameAndASizeChangeANewEncoder) {
  LoopRig rig(screentest::Env{{"SORVEL_FORCE_CODEC", "h264"}},
              {{0, 0, 64, 48}, {64, 0, 128, 48}, {128, 0, 161, 33}});
  auto log = std::make_shared<H264Log>();
  rig.app->newH264 = [log](int w, int h, int bps) -> Result<std::unique_ptr<encoder::Encoder>> {
    EXPECT_EQ(bps, 8'000'000);
    std::lock_guard lk(log->mu);
    log->made.emplace_back(w, h);
    return recordedH264(w, h, bps, log);
  };
  rig.approve();
  ASSERT_EQ(rig.client->nego->OnTimeout(), (negotiate::Result{1, "forced"}));
  auto t = rig.clock->now();
  rig.src->setPicture(solid(64, 48, 1, 1, 1), t, 0);
  rig.src->setPicture(solid(64, 48, 2, 2, 2), t, 1);
  rig.src->setPicture(solid(32, 32, 3, 3, 3), t, 2);  // the capped size of 33 x 33
  rig.runLoop([&](int k) {
    std::lock_guard lk(rig.app->mu);
    if (k == 2) rig.app->currentMonitor = 1;
    if (k == 4) rig.app->currentMonitor = 2;
    return k < 6;
  });
  EXPECT_EQ(rig.src->wanted(), std::pair(32, 32));
  std::lock_guard lk(log->mu);
  EXPECT_EQ(log->made, (std::vector<std::pair<int, int>>{{64, 48}, {32, 32}}));
  EXPECT_EQ(log->forceKey, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(log->closes, 2);  // at the size change and at the end of the run
  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (auto& f : frames) {
    EXPECT_EQ(f.codec, 1);
    EXPECT_TRUE(f.key);
  }
  // H.264 is paced in 33.3 ms slots.
  EXPECT_EQ(rig.sleeps[0], kH264Slot);
}

TEST_F(SendLoop, AWebRTCPeersKeyFrameWishWaitsForH264AndBreaksAStillScreen) {
  LoopRig rig(screentest::Env{{"SORVEL_FORCE_CODEC", "h264"}});
  auto log = std::make_shared<H264Log>();
  rig.app->newH264 = [log](int w, int h, int bps) { return recordedH264(w, h, bps, log); };
  rig.approve();
  rig.src->setPicture(solid(64, 48, 7, 7, 7), rig.clock->now());
  auto wish = rig.client->keyframeWish();
  wish->store(true);  // the peer connected while the codec was still JPEG
  std::vector<bool> wishAt;
  rig.runLoop([&](int k) {
    if (k == 3) {
      // JPEG iterations (one frame, then skips) left the wish alone; now H.264 is chosen.
      EXPECT_TRUE(rig.client->nego->OnTimeout().has_value());
    }
    if (k == 10) wish->store(true);  // a peer connects to the still H.264 screen
    wishAt.push_back(wish->load());
    return k < 16;
  });
  // Iterations 1-3 are JPEG (the wish stays), the 4th is the first H.264 one (it takes it);
  // after the 10th a second peer wishes, and the 11th takes that.
  EXPECT_EQ(wishAt, (std::vector<bool>{true, true, true, false, false, false, false, false, false,
                                       true, false, false, false, false, false, false}));
  std::lock_guard lk(log->mu);
  // The first H.264 picture is the wished key frame and one unit follows it; on the still
  // screen that follows, only the second wish brings a picture, again with one more.
  EXPECT_EQ(log->forceKey, (std::vector<bool>{true, false, true, false}));
  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].codec, 0);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].codec, 1);
  EXPECT_TRUE(frames[1].key);
  EXPECT_TRUE(frames[3].key);
}

TEST_F(SendLoop, H264DrainCutShortByTheConnectionsEndIsNoEncoderFailure) {
  LoopRig rig(screentest::Env{{"SORVEL_FORCE_CODEC", "h264"}});
  auto log = std::make_shared<H264Log>();
  rig.app->newH264 = [log](int w, int h, int bps) { return recordedH264(w, h, bps, log); };
  rig.approve();
  rig.client->nego->OnTimeout();
  rig.runLoop([&](int k) {
    rig.src->setPicture(solid(64, 48, uint8_t(k), 0, 0), rig.clock->now());
    if (k == 2) rig.client->ctx->cancel();
    return k < 5;
  });
  EXPECT_FALSE(Lines::get().has("H.264 produce error: drain encoder: context canceled"));
  EXPECT_FALSE(Lines::get().has("Codec negotiated: jpeg (init-fail)"));
  EXPECT_EQ(rig.client->nego->Confirmed(), (negotiate::Result{1, "forced"}));
}

TEST_F(SendLoop, ForcedH264WithoutAnEncoderFallsBackToJPEG) {
  LoopRig rig(screentest::Env{{"SORVEL_FORCE_CODEC", "h264"}});
  rig.approve();
  rig.client->nego->OnTimeout();
  rig.src->setPicture(solid(64, 48, 1, 1, 1), rig.clock->now());
  rig.runIterations(3);
  EXPECT_TRUE(Lines::get().has("H.264 encoder init failed: h264: no H.264 encoder in this build"));
  EXPECT_TRUE(Lines::get().has("Codec negotiated: jpeg (init-fail)"));
  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].codec, 0);
  EXPECT_EQ(rig.client->tele->Snapshot(false).negotiate->reason, "init-fail");
}

TEST_F(SendLoop, CaptureStartFailureEndsTheRun) {
  LoopRig rig;
  rig.approve();
  rig.src->failStart(capture::errScreenRecordingPermission());
  EXPECT_EQ(rig.runIterations(5), 0);
  EXPECT_TRUE(
      Lines::get().has("Failed to start capture: capture: screen recording permission denied"));
  EXPECT_TRUE(rig.page->saw(R"(showError("error.screenPermission"))"));
  EXPECT_EQ(rig.src->stops(), 0);
}

TEST_F(SendLoop, EndsWhenShareIsWithdrawnOrTheConnectionGoes) {
  LoopRig rig;
  rig.approve();
  rig.src->setPicture(solid(64, 48, 1, 1, 1), rig.clock->now());
  EXPECT_EQ(rig.runLoop([&](int k) {
    if (k == 3) rig.app->consent->denyShare();
    return true;
  }),
            3);
  EXPECT_EQ(rig.src->stops(), 1);
  rig.approve();
  EXPECT_EQ(rig.runLoop([&](int k) {
    if (k == 2) {
      rig.client->end();
    }
    return true;
  }),
            2);
}

TEST_F(SendLoop, BoostTakesScreenshotsRightAfterInput) {
  LoopRig rig(screentest::Env{{"SORVEL_SCK_INPUT_SNAPSHOT", "1"}});
  rig.approve();
  rig.src->setPicture(solid(64, 48, 1, 1, 1), rig.clock->now());
  rig.src->setSnapshot(solid(64, 48, 250, 0, 0), rig.clock->now());
  auto deadline = rig.app->wallNow() + 250ms;
  rig.app->inputBoostDeadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  rig.runIterations(5);  // 0 .. 400 ms: three boosted iterations, then the stream
  EXPECT_EQ(rig.src->snapshots(), 3);
  EXPECT_EQ(rig.conn->frames().size(), 2u);  // the screenshot, then the stream's picture
}

// --- per unit ---

std::vector<encoder::EncodedAU> unitsAt(Clock::time_point at, size_t n, size_t bytes = 100) {
  std::vector<encoder::EncodedAU> out;
  for (size_t i = 0; i < n; ++i) {
    encoder::EncodedAU au;
    au.Payload = std::make_shared<std::vector<uint8_t>>(bytes, uint8_t(0xAB));
    au.CapturedAt = at;
    au.submitAt = at;
    au.CaptureSeq = i;
    au.Meta.ScreenW = au.Meta.SendW = 64;
    au.Meta.ScreenH = au.Meta.SendH = 48;
    out.push_back(std::move(au));
  }
  return out;
}

TEST_F(SendLoop, StaleEpisodeLogsOnceAndReportsTheSuppressedDrops) {
  LoopRig rig;
  rig.approve();
  TraceLines trace;
  rig.app->tracer = telemetry::NewTracer(trace.writer(), rig.clock->now(), 8192);
  SendRun run(*rig.app, rig.session(), rig.client);
  transport::FrameID id{1, 0, 1, 40, 64, 48};
  ASSERT_TRUE(run.gate().ShouldSend(id, rig.clock->now()));
  ASSERT_FALSE(run.gate().ShouldSend(id, rig.clock->now()));
  auto old = rig.clock->now();
  rig.clock->advance(5s);
  auto units = unitsAt(old, 10);
  auto fresh = unitsAt(rig.clock->now(), 1);
  fresh[0].CaptureSeq = 10;
  units.push_back(fresh[0]);
  auto out = run.handleUnits(units, CodecMode::tile, true);
  rig.app->tracer->Close();
  EXPECT_EQ(out.produced, 11);
  EXPECT_EQ(out.dropped, 10);
  EXPECT_EQ(out.sent, 1);
  EXPECT_FALSE(out.end);
  EXPECT_EQ(countPrefix("stale frame dropped:"), 1);
  EXPECT_TRUE(Lines::get().has(
      "stale frame dropped: capture_seq=0 age=5000ms (further stale drops in this episode "
      "suppressed)"));
  EXPECT_TRUE(Lines::get().has("stale frame episode ended: 9 further stale drops were suppressed"));
  EXPECT_TRUE(rig.app->tileEnc->ResetPending());             // a full refresh was requested
  EXPECT_TRUE(run.gate().ShouldSend(id, rig.clock->now()));  // the gate was invalidated
  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 0);  // dropped units use no number
  auto drops = trace.of("drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0]["reason"], "stale_frame");
  auto sends = trace.of("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["produced_count"], 11);
  EXPECT_EQ(sends[0]["dropped_count"], 10);
  EXPECT_EQ(sends[0]["sent_count"], 1);
}

TEST_F(SendLoop, StaleGuardOffSendsOldUnits) {
  for (const char* v : {"off", "OFF", "0", "-5"}) {
    LoopRig rig(screentest::Env{{"SORVEL_STALE_FRAME_MS", v}});
    rig.approve();
    SendRun run(*rig.app, rig.session(), rig.client);
    auto old = rig.clock->now();
    rig.clock->advance(1h);
    auto units = unitsAt(old, 2);
    EXPECT_EQ(run.handleUnits(units, CodecMode::jpeg, true).sent, 2) << v;
  }
  LoopRig rig(screentest::Env{{"SORVEL_STALE_FRAME_MS", " 250 "}});
  rig.approve();
  SendRun run(*rig.app, rig.session(), rig.client);
  auto old = rig.clock->now();
  rig.clock->advance(251ms);
  auto units = unitsAt(old, 1);
  EXPECT_EQ(run.handleUnits(units, CodecMode::jpeg, true).dropped, 1);
}

TEST_F(SendLoop, OversizedUnitsAreDropped) {
  LoopRig rig;
  rig.approve();
  TraceLines trace;
  rig.app->tracer = telemetry::NewTracer(trace.writer(), rig.clock->now(), 8192);
  SendRun run(*rig.app, rig.session(), rig.client);
  auto units = unitsAt(rig.clock->now(), 1, kMaxAUBytes + 1);
  auto exact = unitsAt(rig.clock->now(), 1, kMaxAUBytes);
  units.push_back(exact[0]);
  auto out = run.handleUnits(units, CodecMode::jpeg, true);
  rig.app->tracer->Close();
  EXPECT_EQ(out.dropped, 1);
  EXPECT_EQ(out.sent, 1);
  EXPECT_TRUE(Lines::get().has("AU exceeds limit (9437185 bytes), skipped"));
  auto frames = rig.conn->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), kMaxAUBytes);
  auto drops = trace.of("drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0]["reason"], "au_exceeds_limit");
  EXPECT_EQ(drops[0]["payload_bytes"], kMaxAUBytes + 1);
}

TEST_F(SendLoop, RefusedOrFailedFramesEndTheRun) {
  LoopRig rig;
  rig.approve();
  SendRun run(*rig.app, rig.session(), rig.client);
  rig.conn->failNextFrames(1);
  auto units = unitsAt(rig.clock->now(), 2);
  auto out = run.handleUnits(units, CodecMode::jpeg, true);
  EXPECT_TRUE(out.end);
  EXPECT_EQ(out.sent, 0);
  EXPECT_TRUE(Lines::get().has(
      "Failed to send screenshot: failed to send frame: websocket write: broken pipe"));
  // Share withdrawn: the run ends silently and no number is used.
  rig.app->consent->denyShare();
  Lines::get().clear();
  units = unitsAt(rig.clock->now(), 1);
  out = run.handleUnits(units, CodecMode::jpeg, true);
  EXPECT_TRUE(out.end);
  EXPECT_TRUE(Lines::get().all().empty());
  std::lock_guard lk(rig.app->mu);
  EXPECT_EQ(rig.client->peekSeq(), 1);  // only the failed write took a number
}

TEST_F(SendLoop, StartCaptureRunsOneRunAndOnlyWithConsent) {
  LoopRig rig;
  rig.app->startCapture = [&] { rig.app->startCaptureRun(); };
  rig.src->setPicture(solid(64, 48, 1, 1, 1), rig.clock->now());
  rig.paceInRealTime();
  rig.app->startCaptureRun();
  {
    std::lock_guard lk(rig.app->mu);
    EXPECT_EQ(rig.app->shareSess, nullptr);  // share not approved
  }
  rig.app->consent->setAttached(true);
  rig.app->approveShare();  // the customer's approval starts the run
  std::shared_ptr<shareSession> first;
  {
    std::lock_guard lk(rig.app->mu);
    first = rig.app->shareSess;
  }
  ASSERT_NE(first, nullptr);
  rig.app->startCaptureRun();
  {
    std::lock_guard lk(rig.app->mu);
    EXPECT_EQ(rig.app->shareSess, first);  // still the one run
  }
  ASSERT_TRUE(screentest::eventually([&] { return rig.conn->frameCount() > 0; }));
  EXPECT_TRUE(rig.app->revokeShare());  // the stop completes: the run ended
  EXPECT_FALSE(first->isRunning());
  auto n = rig.conn->frameCount();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.conn->frameCount(), n);
}

TEST_F(SendLoop, ARunEndsWithItsConnectionAndTheNextConnectionGetsARunOfItsOwn) {
  LoopRig rig;
  rig.app->startCapture = [&] { rig.app->startCaptureRun(); };
  rig.src->setPicture(solid(64, 48, 1, 1, 1), rig.clock->now());
  rig.paceInRealTime();
  rig.app->consent->setAttached(true);
  rig.app->approveShare();
  std::shared_ptr<shareSession> first;
  {
    std::lock_guard lk(rig.app->mu);
    first = rig.app->shareSess;
  }
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(screentest::eventually([&] { return rig.conn->frameCount() > 0; }));

  // The connection drops and the next one is made while the first run is still going: the
  // new connection's start gets a run of its own, which begins once the old one has ended.
  auto nextConn = std::make_shared<screentest::FrameConn>();
  auto next = std::make_shared<ClientSession>(nextConn, Context::withCancel(rig.app->appCtx),
                                              rig.app->newNegotiation(),
                                              std::make_shared<telemetry::Collector>("v1.0.0"));
  rig.client->end();
  {
    std::lock_guard lk(rig.app->mu);
    rig.app->session = next;
  }
  rig.app->startCaptureRun();
  ASSERT_TRUE(screentest::eventually([&] { return nextConn->frameCount() > 0; }));
  EXPECT_FALSE(first->isRunning());
  const auto before = rig.conn->frameCount();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.conn->frameCount(), before);   // nothing more on the old connection
  EXPECT_EQ(nextConn->frames().at(0).seq, 0);  // the new connection numbers from 0
  EXPECT_TRUE(rig.app->revokeShare());
}

}  // namespace
}  // namespace sd
