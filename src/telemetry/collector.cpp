/*
 * Gathers timing samples and counters of a connection under one mutex and turns them into a
 * report. The Record and Set methods add to the collector's samplers and totals, converting
 * durations with `durMS`. `Snapshot` copies those totals and summarises each sampler through
 * `statsOf` into a `Report`, which `toJSON` then renders without touching the collector. Snapshots
 * reset nothing, so the counters run over the collector's whole life while min, average, max and
 * p95 cover just the recent window.
 */
#include "telemetry/collector.h"

#include <algorithm>

#include "buildinfo.h"
#include "screen/source.h"

namespace sd::telemetry {

double durMS(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<double>(us) / 1000.0;
}

// Whole seconds and remainder are converted separately, so a large nanosecond count isn't rounded
// by passing through a double in one piece: 1500000000 ns gives 1 + 0.5.
double durSeconds(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

namespace {

double wholeMS(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

nlohmann::ordered_json statsJSON(const Stats& s) {
  nlohmann::ordered_json j;
  j["count"] = s.count;
  j["min"] = s.min;
  j["avg"] = s.avg;
  j["max"] = s.max;
  j["p95"] = s.p95;
  return j;
}

}  // namespace

// While the buffer fills, `next_` stays 0, so the first overwrite hits the oldest sample: the
// 257th value replaces slot 0, the 258th slot 1. After that the buffer is no longer in time order,
// which `statsOf` doesn't need.
void sampler::add(double x) {
  if (buf_.size() < kWindow) {
    if (buf_.capacity() < kWindow) buf_.reserve(kWindow);
    buf_.push_back(x);
  } else {
    buf_[next_] = x;
    next_ = (next_ + 1) % kWindow;
  }
  ++count_;
}

Stats statsOf(const sampler& s) {
  const auto& w = s.window();
  if (w.empty()) return Stats{};
  // Sorts a copy, because reordering the ring itself would make `next_` stop pointing at the
  // oldest sample.
  std::vector<double> sorted(w);
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  double sum = 0;
  for (double v : sorted) sum += v;
  // Integer form of ceil(0.95 * n) - 1. For n = 20: (1900 + 99) / 100 - 1 = 18, the 19th smallest;
  // for n = 1 it is 0.
  int64_t idx = (static_cast<int64_t>(n) * 95 + 99) / 100 - 1;
  if (idx < 0) idx = 0;
  return Stats{s.count(), sorted.front(), sum / static_cast<double>(n), sorted.back(),
               sorted[static_cast<size_t>(idx)]};
}

std::string collectorVersion() {
  return "v" + std::to_string(build::kVersionMajor) + "." + std::to_string(build::kVersionMinor) +
         "." + std::to_string(build::kVersionPatch);
}

// `start_` is read through `now_`, so `now_` must stay declared before it in the class. The
// parameter hides the method of the same name, hence `this->`.
Collector::Collector(std::string ver, NowFunc now)
    : now_(std::move(now)), start_(this->now()), ver_(std::move(ver)) {}

void Collector::RecordFrame(int64_t wireBytes, int64_t qualityLevel, uint8_t codec, bool keyframe,
                            Clock::duration writeDur) {
  std::lock_guard lk(mu_);
  ++framesSent_;
  bytesSent_ += static_cast<uint64_t>(wireBytes);
  // A level outside 0 to 3 has no slot here, yet the frame still counts in the totals.
  if (qualityLevel >= 0 && qualityLevel <= 3) ++qualityFrames_[qualityLevel];
  ++codecFrames_[codec];
  double ms = durMS(writeDur);
  write_.add(ms);
  if (keyframe) {
    // Keyframe writes enter both the general and the keyframe sampler, but are never counted as
    // stalls, however long they take. For other frames exactly 5.0 ms is not a stall, and neither
    // is 5.0009 ms, which `durMS` cuts to 5.0.
    idrWrite_.add(ms);
    idrBytes_.add(static_cast<double>(wireBytes));
  } else if (ms > 5.0) {
    ++stalledCount_;
  }
}

void Collector::RecordOperationToSend(Clock::duration d) {
  std::lock_guard lk(mu_);
  operationToSend_.add(durMS(d));
}

void Collector::RecordLoopSample(Clock::duration interval, Clock::duration jitter,
                                 Clock::duration hash) {
  std::lock_guard lk(mu_);
  if (interval > Clock::duration::zero()) loopInterval_.add(durMS(interval));
  if (jitter >= Clock::duration::zero()) jitter_.add(durMS(jitter));
  hashMs_.add(durMS(hash));
}

// A codec other than 0 or 1 leaves no encode sample. Ages of zero or less, or above 3 s, are
// dropped, and a run of 0 is left out so that the average describes actual skips.
void Collector::RecordSendSample(Clock::duration scale, Clock::duration encode, uint8_t codec,
                                 Clock::duration pipelineAge, int64_t skipRun) {
  std::lock_guard lk(mu_);
  scaleMs_.add(durMS(scale));
  if (codec == 0) encodeJPEG_.add(durMS(encode));
  if (codec == 1) encodeH264_.add(durMS(encode));
  if (pipelineAge > Clock::duration::zero() && pipelineAge <= std::chrono::seconds(3)) {
    pipelineAge_.add(durMS(pipelineAge));
  }
  if (skipRun > 0) skipRunLength_.add(static_cast<double>(skipRun));
}

void Collector::RecordMeta(Clock::duration queue, Clock::duration write) {
  std::lock_guard lk(mu_);
  pingQueue_.add(durMS(queue));
  metaWrite_.add(durMS(write));
}

void Collector::RecordMailboxAge(Clock::duration d) {
  std::lock_guard lk(mu_);
  mailboxAge_.add(durMS(d));
}

// Replaces the stored figure, so callers pass a running total, not an increment.
void Collector::SetMailboxDropped(uint64_t n) {
  std::lock_guard lk(mu_);
  mailboxDropped_ = n;
}

// Closes the time spent at the current level and opens the next. The clock is called with the lock
// held, so an injected one must not call back into the collector.
void Collector::RecordQualityTransition(int64_t from, int64_t to, double pipelineAgeMS) {
  std::lock_guard lk(mu_);
  auto t = now();
  // The first transition charges all time since `start_` to `from`: a change from 2 to 1 after 10
  // s adds 10000 ms to level 2. Later calls charge `qualityCur_`, and `from` is merely logged.
  if (qualityCur_ < 0) {
    qualityCur_ = from;
    qualitySince_ = start_;
    qualitySinceSet_ = true;
  }
  if (qualityCur_ >= 0 && qualityCur_ <= 3 && qualitySinceSet_) {
    qualityStuck_[qualityCur_] += wholeMS(t - qualitySince_);
  }
  qualityCur_ = to;
  qualitySince_ = t;
  qualitySinceSet_ = true;
  transitions_.push_back(
      QualityTransition{from, to, durSeconds(t - start_), pipelineAgeMS, stalledCount_});
}

void Collector::RecordSkip() {
  std::lock_guard lk(mu_);
  ++framesSkipped_;
}

void Collector::RecordRTT(Clock::duration d) {
  std::lock_guard lk(mu_);
  rtt_.add(durMS(d));
}

std::pair<uint64_t, uint64_t> Collector::FrameCounts() {
  std::lock_guard lk(mu_);
  return {framesSent_, framesSkipped_};
}

void Collector::SetNegotiate(const std::string& codec, const std::string& reason) {
  std::lock_guard lk(mu_);
  negotiate_ = NegotiateResult{codec, reason};
}

Report Collector::Snapshot(bool final) {
  std::lock_guard lk(mu_);
  auto t = now();
  Report r;
  r.ver = ver_;
  for (auto [codec, n] : codecFrames_) {
    const char* name = codec == 0 ? "jpeg" : codec == 1 ? "h264" : "unknown";
    // Adds instead of assigning because several codec numbers can share the name "unknown".
    r.codecFrames[name] += n;
  }
  r.negotiate = negotiate_;
  r.qualityStuck = qualityStuck_;
  // The still open stretch is added to the report's copy only. Adding it to `qualityStuck_` would
  // count it again at the next snapshot or transition.
  if (qualityCur_ >= 0 && qualityCur_ <= 3 && qualitySinceSet_) {
    r.qualityStuck[qualityCur_] += wholeMS(t - qualitySince_);
  }
  r.transitions = transitions_;
  r.uptimeS = durSeconds(t - start_);
  r.framesSent = framesSent_;
  r.framesSkipped = framesSkipped_;
  r.bytesSent = bytesSent_;
  r.qualityFrames = qualityFrames_;
  r.rtt = statsOf(rtt_);
  r.write = statsOf(write_);
  r.operationToSend = statsOf(operationToSend_);
  r.mailboxAge = statsOf(mailboxAge_);
  r.hashMs = statsOf(hashMs_);
  r.encodeJPEG = statsOf(encodeJPEG_);
  r.encodeH264 = statsOf(encodeH264_);
  r.scaleMs = statsOf(scaleMs_);
  r.pingQueue = statsOf(pingQueue_);
  r.metaWrite = statsOf(metaWrite_);
  r.idrWrite = statsOf(idrWrite_);
  r.idrBytes = statsOf(idrBytes_);
  r.pipelineAge = statsOf(pipelineAge_);
  r.skipRunLength = statsOf(skipRunLength_);
  r.loopInterval = statsOf(loopInterval_);
  r.jitter = statsOf(jitter_);
  r.stalledCount = stalledCount_;
  r.mailboxDropped = mailboxDropped_;
  r.final = final;
  return r;
}

// The ordered JSON type keeps insertion order, so moving a statement moves its key in the report.
nlohmann::ordered_json Report::toJSON() const {
  nlohmann::ordered_json j;
  j["type"] = "Telemetry";
  j["ver"] = ver;
  j["uptime_s"] = uptimeS;
  j["frames_sent"] = framesSent;
  j["frames_skipped"] = framesSkipped;
  j["bytes_sent"] = bytesSent;
  j["quality_frames"] = qualityFrames;
  // Created as an object up front so that a report without frames shows {} and not null.
  j["codec_frames"] = nlohmann::ordered_json::object();
  for (const auto& [name, n] : codecFrames) j["codec_frames"][name] = n;
  j["rtt_ms"] = statsJSON(rtt);
  j["write_ms"] = statsJSON(write);
  if (negotiate) {
    j["negotiate"] = {{"codec", negotiate->codec}, {"reason", negotiate->reason}};
  }
  j["operation_to_send_ms"] = statsJSON(operationToSend);
  j["mailbox_age_ms"] = statsJSON(mailboxAge);
  j["hash_ms"] = statsJSON(hashMs);
  j["encode_ms_jpeg"] = statsJSON(encodeJPEG);
  j["encode_ms_h264"] = statsJSON(encodeH264);
  j["scale_ms"] = statsJSON(scaleMs);
  j["ping_queue_ms"] = statsJSON(pingQueue);
  j["meta_write_ms"] = statsJSON(metaWrite);
  j["idr_write_ms"] = statsJSON(idrWrite);
  j["idr_bytes"] = statsJSON(idrBytes);
  j["pipeline_age_ms"] = statsJSON(pipelineAge);
  j["skip_run_length"] = statsJSON(skipRunLength);
  j["loop_interval_ms"] = statsJSON(loopInterval);
  j["jitter_ms"] = statsJSON(jitter);
  j["stalled_count"] = stalledCount;
  j["mailbox_dropped_frames"] = mailboxDropped;
  j["quality_stuck_ms"] = qualityStuck;
  if (!transitions.empty()) {
    // `arr` refers into `j`, whose members may move when a key is added, so add none to `j` while
    // it is in use.
    auto& arr = j["quality_transitions"] = nlohmann::ordered_json::array();
    for (const auto& t : transitions) {
      nlohmann::ordered_json o;
      o["from"] = t.FromLevel;
      o["to"] = t.ToLevel;
      o["at_s"] = t.AtS;
      o["pipeline_age_ms"] = t.PipelineAge;
      o["stalls"] = t.Stalls;
      arr.push_back(std::move(o));
    }
  }
  if (final) j["final"] = true;
  return j;
}

void recordMailboxMetrics(capture::Source* src, Collector* c) {
  if (!src || !c) return;
  // Without an age no sample is added, which keeps the average free of false zeros; the dropped
  // count is still refreshed.
  if (auto age = src->CheckoutAge()) c->RecordMailboxAge(*age);
  c->SetMailboxDropped(src->DroppedFrames());
}

}  // namespace sd::telemetry
