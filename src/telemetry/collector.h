#pragma once
// Counters and latency samples of one control-channel connection, summarised in the
// "Telemetry" report sent every 60 s and once more, marked final, at shutdown.
//
// Thread contract: recorded from the send loop, the reader and the connection's task runner
// at once; every method takes the collector's own lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sd::capture {
class Source;
}

namespace sd::telemetry {

using Clock = std::chrono::steady_clock;

// Milliseconds of a duration, truncated to whole microseconds first.
double durMS(Clock::duration d);
// Seconds of a duration with the nanosecond fraction.
double durSeconds(Clock::duration d);

// The most recent 256 samples of one quantity, and how many were ever added.
class sampler {
 public:
  static constexpr size_t kWindow = 256;
  void add(double x);
  const std::vector<double>& window() const { return buf_; }
  uint64_t count() const { return count_; }

 private:
  std::vector<double> buf_;
  size_t next_ = 0;
  uint64_t count_ = 0;
};

struct Stats {
  uint64_t count = 0;
  double min = 0, avg = 0, max = 0, p95 = 0;
  bool operator==(const Stats&) const = default;
};
// Summary of the window: min, mean, max and nearest-rank 95th percentile.
Stats statsOf(const sampler& s);

struct NegotiateResult {
  std::string codec;
  std::string reason;
};

struct QualityTransition {
  int64_t FromLevel = 0;
  int64_t ToLevel = 0;
  double AtS = 0;
  double PipelineAge = 0;  // ms
  uint64_t Stalls = 0;
};

struct Report {
  std::string ver;
  double uptimeS = 0;
  uint64_t framesSent = 0, framesSkipped = 0, bytesSent = 0;
  std::array<uint64_t, 4> qualityFrames{};
  std::map<std::string, uint64_t> codecFrames;  // sorted keys
  Stats rtt, write;
  std::optional<NegotiateResult> negotiate;
  Stats operationToSend, mailboxAge, hashMs, encodeJPEG, encodeH264, scaleMs, pingQueue, metaWrite,
      idrWrite, idrBytes, pipelineAge, skipRunLength, loopInterval, jitter;
  uint64_t stalledCount = 0, mailboxDropped = 0;
  std::array<double, 4> qualityStuck{};
  std::vector<QualityTransition> transitions;
  bool final = false;

  // The "Telemetry" object with its keys in report order.
  nlohmann::ordered_json toJSON() const;
};

class Collector {
 public:
  using NowFunc = std::function<Clock::time_point()>;

  explicit Collector(std::string ver, NowFunc now = {});

  void RecordFrame(int64_t wireBytes, int64_t qualityLevel, uint8_t codec, bool keyframe,
                   Clock::duration writeDur);
  void RecordOperationToSend(Clock::duration d);
  // interval sampled only when > 0, jitter only when >= 0 (negative: no previous interval).
  void RecordLoopSample(Clock::duration interval, Clock::duration jitter, Clock::duration hash);
  void RecordSendSample(Clock::duration scale, Clock::duration encode, uint8_t codec,
                        Clock::duration pipelineAge, int64_t skipRun);
  void RecordMeta(Clock::duration queue, Clock::duration write);
  void RecordMailboxAge(Clock::duration d);
  void SetMailboxDropped(uint64_t n);
  void RecordQualityTransition(int64_t from, int64_t to, double pipelineAgeMS);
  void RecordSkip();
  void RecordRTT(Clock::duration d);
  std::pair<uint64_t, uint64_t> FrameCounts();
  void SetNegotiate(const std::string& codec, const std::string& reason);
  Report Snapshot(bool final);

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  NowFunc now_;
  std::mutex mu_;
  Clock::time_point start_;
  std::string ver_;
  uint64_t framesSent_ = 0, framesSkipped_ = 0, bytesSent_ = 0;
  std::array<uint64_t, 4> qualityFrames_{};
  std::map<uint8_t, uint64_t> codecFrames_;
  sampler rtt_, write_;
  std::optional<NegotiateResult> negotiate_;
  sampler operationToSend_, mailboxAge_, hashMs_, encodeJPEG_, encodeH264_, scaleMs_, pingQueue_,
      metaWrite_, idrWrite_, idrBytes_, pipelineAge_, skipRunLength_, loopInterval_, jitter_;
  uint64_t stalledCount_ = 0, mailboxDropped_ = 0;
  std::array<double, 4> qualityStuck_{};
  int64_t qualityCur_ = -1;
  Clock::time_point qualitySince_{};
  bool qualitySinceSet_ = false;
  std::vector<QualityTransition> transitions_;
};

// The version text of every report: "v1.0.0".
std::string collectorVersion();

// Feeds the capture mailbox's health figures into the collector (a source without a mailbox
// reports none: nothing dropped, no age).
void recordMailboxMetrics(capture::Source* src, Collector* c);

}  // namespace sd::telemetry
