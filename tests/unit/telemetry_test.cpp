/*
 * Checks the telemetry figures from a single sample window up to the JSON report, then the event
 * tracer that writes one JSON object a line. Samples enter a sampler, statsOf reduces them, and
 * the Collector combines such figures with counters into a Snapshot that toJSON lays out in a
 * fixed key order. Apart from the concurrency test, the Collector tests run on a clock moved by
 * hand, so durations can be compared exactly. The Tracer tests pass in a writer that appends to
 * Lines from another thread; the lines are therefore read without the lock only after Close.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <latch>
#include <sstream>
#include <thread>

#include "telemetry/collector.h"
#include "telemetry/tracer.h"

namespace sd::telemetry {
namespace {

using namespace std::chrono_literals;

Stats fill(std::initializer_list<double> xs) {
  sampler s;
  for (double x : xs) s.add(x);
  return statsOf(s);
}

TEST(Sampler, StatsEdgeCases) {
  // An empty window gives zeros throughout instead of dividing by a count of zero.
  EXPECT_EQ(fill({}), (Stats{0, 0, 0, 0, 0}));
  EXPECT_EQ(fill({7.5}), (Stats{1, 7.5, 7.5, 7.5, 7.5}));
  // The fields run count, min, avg, max, p95. With three samples, 95% of 3 is 2.85, which rounds
  // up to the third smallest value, 3.
  EXPECT_EQ(fill({3, 1, 2}), (Stats{3, 1, 2, 3, 3}));
  sampler twenty, hundred, full;
  for (int i = 1; i <= 20; ++i) twenty.add(i);
  for (int i = 100; i >= 1; --i) hundred.add(i);  // order does not matter
  for (int i = 1; i <= 256; ++i) full.add(i);
  // The p95 is a real sample, not an interpolation: 95% of the number of samples, rounded up,
  // gives its place in sorted order. 20 samples give place 19, 100 give 95, and 256 give 243.2, so
  // place 244.
  EXPECT_EQ(statsOf(twenty).p95, 19);
  EXPECT_EQ(statsOf(hundred).p95, 95);
  EXPECT_EQ(statsOf(full).p95, 244);  // index 243
}

TEST(Sampler, WindowKeepsTheLast256) {
  sampler s;
  for (int i = 1; i <= 300; ++i) s.add(i);
  Stats st = statsOf(s);
  // count covers every sample added, while the other figures come from the window. 300 samples
  // less the 256 kept means 1 to 44 have been pushed out.
  EXPECT_EQ(st.count, 300u);
  EXPECT_EQ(st.min, 45);  // 45..300 remain
  EXPECT_EQ(st.max, 300);
  EXPECT_DOUBLE_EQ(st.avg, (45 + 300) / 2.0);
  EXPECT_EQ(st.p95, 45 + 243);
  EXPECT_EQ(s.window().size(), 256u);
}

TEST(Units, MillisecondsAndSeconds) {
  EXPECT_DOUBLE_EQ(durMS(1234567ns), 1.234);  // truncated to whole µs
  EXPECT_DOUBLE_EQ(durMS(-1500ns), -0.001);   // toward zero
  EXPECT_DOUBLE_EQ(durSeconds(2s + 500ms), 2.5);
  // Seconds keep the full nanosecond resolution, unlike durMS, which drops everything below a
  // microsecond.
  EXPECT_DOUBLE_EQ(durSeconds(1ns), 1e-9);
}

// A collector on a clock the test moves.
struct FakeClock {
  // Starts an hour past the clock's epoch, so a time point left at its default value cannot be
  // mistaken for the start time.
  Clock::time_point t = Clock::time_point{} + 1h;
  // The returned function holds a pointer to this clock, so the clock must outlive the Collector.
  // The tests declare it first for that reason, and later changes to t are seen at the Collector's
  // next reading.
  Collector::NowFunc fn() {
    return [this] { return t; };
  }
};

TEST(Collector, RecordFrameBuckets) {
  FakeClock clk;
  Collector c("v1.0.0", clk.fn());
  c.RecordFrame(1008, 0, 0, false, 2ms);
  c.RecordFrame(100, 4, 0, false, 5ms);      // level 4: no bucket; exactly 5 ms: no stall
  c.RecordFrame(100, -1, 2, false, 5001us);  // tile batch; 5.001 ms: a stall
  c.RecordFrame(5000, 3, 1, true, 20ms);     // key frames never stall
  c.RecordFrame(100, 3, 9, false, 1ms);
  auto r = c.Snapshot(false);
  // Frames with a level outside 0 to 3 still count here and in the bytes: 1008 + 100 + 100 + 5000
  // + 100 = 6308. They are missing only from qualityFrames.
  EXPECT_EQ(r.framesSent, 5u);
  EXPECT_EQ(r.bytesSent, 6308u);
  EXPECT_EQ(r.qualityFrames, (std::array<uint64_t, 4>{1, 0, 0, 2}));
  EXPECT_EQ(r.stalledCount, 1u);
  // The key frame's write time goes into this general window as well as into idrWrite.
  EXPECT_EQ(r.write.count, 5u);
  EXPECT_EQ(r.idrWrite, (Stats{1, 20, 20, 20, 20}));
  EXPECT_EQ(r.idrBytes, (Stats{1, 5000, 5000, 5000, 5000}));
  auto j = r.toJSON();
  // Codec 0 was recorded twice and is reported as jpeg, and codec 1 once as h264. Codecs 2 and 9
  // have no name of their own and share one unknown entry.
  EXPECT_EQ(j["codec_frames"].dump(), R"({"h264":1,"jpeg":2,"unknown":2})");
}

TEST(Collector, SampleFilters) {
  FakeClock clk;
  Collector c("v1.0.0", clk.fn());
  c.RecordLoopSample(0ms, -1ms, 1ms);          // no interval, no jitter, hash always
  c.RecordLoopSample(33ms, 0ms, 2ms);          // jitter 0 counts
  c.RecordSendSample(1ms, 4ms, 0, 0ms, 0);     // age 0 and skip run 0 not sampled
  c.RecordSendSample(1ms, 7ms, 1, 3s, 2);      // exactly 3 s is sampled
  c.RecordSendSample(1ms, 9ms, 2, 3001ms, 1);  // tile batch: no encode sample; age > 3 s
  auto r = c.Snapshot(false);
  EXPECT_EQ(r.loopInterval.count, 1u);
  EXPECT_EQ(r.jitter.count, 1u);
  EXPECT_EQ(r.hashMs.count, 2u);
  EXPECT_EQ(r.scaleMs.count, 3u);
  // The third argument picks the encode window: the 4 ms sample had codec 0 and the 7 ms one codec
  // 1. The 9 ms sample with codec 2 reaches neither, though its scale time is among the three
  // counted above.
  EXPECT_EQ(r.encodeJPEG, (Stats{1, 4, 4, 4, 4}));
  EXPECT_EQ(r.encodeH264, (Stats{1, 7, 7, 7, 7}));
  EXPECT_EQ(r.pipelineAge, (Stats{1, 3000, 3000, 3000, 3000}));
  EXPECT_EQ(r.skipRunLength.count, 2u);
  c.RecordSkip();
  c.RecordSkip();
  // The pair is sent, then skipped. Sent is still 0 because RecordSendSample adds timings without
  // counting a frame; RecordFrame does that.
  EXPECT_EQ(c.FrameCounts(), (std::pair<uint64_t, uint64_t>{0, 2}));
  c.SetMailboxDropped(7);
  c.SetMailboxDropped(3);  // replaces
  EXPECT_EQ(c.Snapshot(false).mailboxDropped, 3u);
}

TEST(Collector, QualityAccounting) {
  FakeClock clk;
  Collector c("v1.0.0", clk.fn());
  EXPECT_EQ(c.Snapshot(false).qualityStuck, (std::array<double, 4>{0, 0, 0, 0}));
  clk.t += 10s;
  c.RecordFrame(10, 1, 0, false, 6ms);  // one stall before the transition
  c.RecordQualityTransition(1, 2, 42.5);
  clk.t += 5s + 700us;
  auto r = c.Snapshot(false);
  // The 10 s before the transition belong to level 1. Level 2 has run for 5000.7 ms, which is cut
  // to whole milliseconds.
  EXPECT_EQ(r.qualityStuck, (std::array<double, 4>{0, 10000, 5000, 0}));
  // The stored value for level 2 is still 0: a second snapshot adds only the running time.
  clk.t += 1s;
  // Had the first snapshot stored its 5000 ms, this would read 11000.
  EXPECT_EQ(c.Snapshot(false).qualityStuck[2], 6000);
  c.RecordQualityTransition(2, 7, 0);  // outside 0..3 stops the accrual
  clk.t += 4s;
  r = c.Snapshot(false);
  // Leaving level 2 stores its 6000.7 ms, shown as 6000. The 4 s spent at level 7 are credited to
  // no level, yet the transition itself is still recorded.
  EXPECT_EQ(r.qualityStuck, (std::array<double, 4>{0, 10000, 6000, 0}));
  ASSERT_EQ(r.transitions.size(), 2u);
  EXPECT_EQ(r.transitions[0].FromLevel, 1);
  EXPECT_EQ(r.transitions[0].ToLevel, 2);
  EXPECT_DOUBLE_EQ(r.transitions[0].AtS, 10);
  EXPECT_DOUBLE_EQ(r.transitions[0].PipelineAge, 42.5);
  EXPECT_EQ(r.transitions[0].Stalls, 1u);
  // 10 + 5.0007 + 1 seconds: transition times keep the fraction that the per-level totals drop.
  EXPECT_DOUBLE_EQ(r.transitions[1].AtS, 16.0007);
}

TEST(Collector, ReportKeysInOrder) {
  FakeClock clk;
  Collector c(collectorVersion(), clk.fn());
  clk.t += 1500ms;
  auto j = c.Snapshot(false).toJSON();
  std::vector<std::string> keys;
  // Iteration follows the order in which the report was built, so the comparison below fails when
  // a key moves as well as when one is added or lost.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"type",
                                   "ver",
                                   "uptime_s",
                                   "frames_sent",
                                   "frames_skipped",
                                   "bytes_sent",
                                   "quality_frames",
                                   "codec_frames",
                                   "rtt_ms",
                                   "write_ms",
                                   "operation_to_send_ms",
                                   "mailbox_age_ms",
                                   "hash_ms",
                                   "encode_ms_jpeg",
                                   "encode_ms_h264",
                                   "scale_ms",
                                   "ping_queue_ms",
                                   "meta_write_ms",
                                   "idr_write_ms",
                                   "idr_bytes",
                                   "pipeline_age_ms",
                                   "skip_run_length",
                                   "loop_interval_ms",
                                   "jitter_ms",
                                   "stalled_count",
                                   "mailbox_dropped_frames",
                                   "quality_stuck_ms"};
  EXPECT_EQ(keys, want);  // no negotiate, no transitions, no final
  EXPECT_EQ(j["type"], "Telemetry");
  EXPECT_EQ(j["ver"], "v1.0.0");
  EXPECT_EQ(j["uptime_s"], 1.5);
  // A window without samples is still reported, with zeros, so a reader finds the same keys from
  // the first report on. The codec map, by contrast, starts out empty.
  EXPECT_EQ(j["rtt_ms"].dump(), R"({"count":0,"min":0.0,"avg":0.0,"max":0.0,"p95":0.0})");
  EXPECT_EQ(j["codec_frames"].dump(), "{}");

  c.SetNegotiate("h264", "peer prefers h264");
  c.RecordRTT(12ms);
  c.RecordQualityTransition(1, 0, 3.25);
  auto f = c.Snapshot(true).toJSON();
  keys.clear();
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  // A missing key yields keys.size(), so the position checks below fail instead of reading past
  // the end.
  auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_EQ(at("negotiate"), at("write_ms") + 1);
  EXPECT_EQ(at("quality_transitions"), at("quality_stuck_ms") + 1);
  EXPECT_EQ(keys.back(), "final");
  EXPECT_EQ(f["final"], true);
  EXPECT_EQ(f["negotiate"].dump(), R"({"codec":"h264","reason":"peer prefers h264"})");
  EXPECT_EQ(f["quality_transitions"][0].dump(),
            R"({"from":1,"to":0,"at_s":1.5,"pipeline_age_ms":3.25,"stalls":0})");
  EXPECT_EQ(f["rtt_ms"]["count"], 1);
}

TEST(Collector, ConcurrentUse) {
  Collector c(collectorVersion());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number serves as the quality level, so the four threads fill different
        // buckets while sharing the totals.
        c.RecordFrame(100, t, 0, false, 1ms);
        c.RecordRTT(std::chrono::milliseconds(i % 50));
        // Taking snapshots during the recording sets reads against writes from the other threads.
        if (i % 100 == 0) (void)c.Snapshot(false);
      }
    });
  }
  for (auto& t : ts) t.join();
  auto r = c.Snapshot(false);
  EXPECT_EQ(r.framesSent, 8000u);
  // 4 threads times 2000 samples. A lost update would leave the count short, and the window's
  // limit of 256 does not cap it.
  EXPECT_EQ(r.rtt.count, 8000u);
}

// Collects lines written by a tracer.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  Tracer::Writer writer() {
    return [this](std::string_view l) {
      {
        std::lock_guard lk(mu);
        // Copies the text, since the view need not stay valid after the call.
        lines.emplace_back(l);
      }
      cv.notify_all();
    };
  }
  // Waits (at most 10 s) until n lines have been written; the number written by then.
  size_t waitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return lines.size() >= n; });
    return lines.size();
  }
};

TEST(Tracer, RecordsAndSummary) {
  Lines out;
  // The 16 is the queue's capacity, well above the three events sent, so none can be refused and
  // the summary must show 0 dropped.
  Tracer t(out.writer(), Tracer::Clock::now(), 16);
  SendEvent e;
  e.CaptureSeq = 4;
  e.Codec = 2;  // tile batch
  e.PayloadBytes = 1234;
  e.Encode = 2500us;
  e.ShouldSubmit = true;
  e.SentCount = 1;
  t.Send(e);
  // The first duration comes out as operation_to_send_ms_raw and the last flag as
  // accepted_for_stats.
  t.Operation(40ms, 10ms, 30ms, 4, 1234, 2, true, false);
  t.Drop("stale_frame", 5, 999);
  t.Close();
  t.Close();  // a second Close writes nothing more
  ASSERT_EQ(out.lines.size(), 4u);
  for (const auto& l : out.lines) {
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1);  // one object a line
  }
  // ordered_json keeps the keys as written; plain json would sort them and hide a change of order.
  auto send = nlohmann::ordered_json::parse(out.lines[0]);
  std::vector<std::string> keys;
  for (auto it = send.begin(); it != send.end(); ++it) keys.push_back(it.key());
  // Fields the test left at their defaults are written too, so every send line has the same shape.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "type", "uptime_s", "capture_seq", "codec", "keyframe", "payload_bytes",
                "pipeline_age_ms_raw", "scale_ms", "encode_ms", "write_ms_raw", "skip_run_length",
                "should_submit", "produced_count", "sent_count", "dropped_count"}));
  EXPECT_EQ(send["codec"], "unknown");
  EXPECT_EQ(send["encode_ms"], 2.5);
  auto op = nlohmann::ordered_json::parse(out.lines[1]);
  EXPECT_EQ(op["type"], "operation");
  EXPECT_EQ(op["operation_to_send_ms_raw"], 40.0);
  EXPECT_EQ(op["accepted_for_stats"], false);
  auto drop = nlohmann::ordered_json::parse(out.lines[2]);
  EXPECT_EQ(drop.dump().substr(0, 16), R"({"type":"drop",")");
  EXPECT_EQ(drop["reason"], "stale_frame");
  EXPECT_EQ(drop["capture_seq"], 5);
  auto sum = nlohmann::ordered_json::parse(out.lines[3]);
  EXPECT_EQ(sum["type"], "trace_summary");
  EXPECT_EQ(sum["dropped_events"], 0);
}

TEST(Tracer, FullQueueCountsDropsAndClosedIgnores) {
  Lines out;
  // firstTaken tells the test that the writer has begun its first line, and release holds it there
  // until the test lets go.
  std::latch firstTaken(1), release(1);
  bool first = true;
  auto w = out.writer();
  Tracer t(
      [&](std::string_view l) {
        if (first) {
          first = false;
          firstTaken.count_down();
          release.wait();  // the writer stalls on its first line
        }
        w(l);
      },
      Tracer::Clock::now(), 4);
  t.Drop("au_exceeds_limit", 0, 1);
  // Without this wait the first event might still sit in the queue, and the number refused below
  // would depend on thread timing. Once it returns, the queue's four places are free.
  firstTaken.wait();
  for (uint64_t i = 1; i <= 7; ++i) t.Drop("au_exceeds_limit", i, 1);  // 4 fit, 3 refused
  EXPECT_EQ(t.Dropped(), 3u);
  // Must come before Close, because the queued events and the summary cannot be written while the
  // writer is held.
  release.count_down();
  t.Close();
  t.Drop("stale_frame", 99, 1);  // after Close: neither written nor counted
  EXPECT_EQ(t.Dropped(), 3u);
  ASSERT_EQ(out.lines.size(), 6u);  // 1 + 4 events and the summary
  auto sum = nlohmann::json::parse(out.lines.back());
  EXPECT_EQ(sum["type"], "trace_summary");
  EXPECT_EQ(sum["dropped_events"], 3);
  // Stops short of the summary, the last line. Sequence 0 was held in the writer and 1 to 4 were
  // queued, so a full queue refuses the newest events and keeps the older ones in order.
  for (size_t i = 0; i + 1 < out.lines.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(out.lines[i])["capture_seq"], i);
  }
}

TEST(Tracer, GatheredEventsReachTheOutputWithoutClose) {
  // The flush interval writes what gathered while events keep coming.
  {
    Lines out;
    // Five events stay far below half of the 64 places, so a filling queue cannot be what gets
    // them written; that is left to the 20 ms interval.
    Tracer t(out.writer(), Tracer::Clock::now(), 64, 20ms);
    for (uint64_t i = 0; i < 5; ++i) {
      t.Drop("stale_frame", i, 1);
      std::this_thread::sleep_for(5ms);
    }
    // Exactly 5, as the summary line is not written until Close.
    EXPECT_EQ(out.waitFor(5), 5u);
    t.Close();
  }
  // The first event after a quiet spell is written at once, and a half-full queue does not
  // wait for the interval either.
  {
    Lines out;
    // With an interval of an hour, nothing that arrives within waitFor's 10 s can be due to the
    // interval.
    Tracer t(out.writer(), Tracer::Clock::now(), 4, std::chrono::hours(1));
    t.Drop("stale_frame", 0, 1);
    EXPECT_EQ(out.waitFor(1), 1u);
    t.Drop("stale_frame", 1, 1);
    // The second waiting event makes the queue of 4 half full, which triggers the write.
    t.Drop("stale_frame", 2, 1);
    EXPECT_EQ(out.waitFor(3), 3u);
    t.Close();
    ASSERT_EQ(out.lines.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(nlohmann::json::parse(out.lines[i])["capture_seq"], i);
    }
  }
}

}  // namespace
}  // namespace sd::telemetry
