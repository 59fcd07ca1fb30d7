#pragma once
// Per-event trace of the screen pipeline as NDJSON: one line per frame sent, operator input
// answered and frame dropped, and a summary line at Close. Producers never wait: events go
// into a bounded queue and are counted when it is full; one writer thread encodes them.
//
// The writer writes the first event after a quiet spell at once. While events keep coming it
// wakes once per flush interval, or when the queue is half full, and writes what has gathered:
// waking a thread costs more than writing a line, and a stream of a few frames a second would
// otherwise wake the writer for every one of them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sd::telemetry {

struct SendEvent {
  uint64_t CaptureSeq = 0;
  uint8_t Codec = 0;
  bool Keyframe = false;
  int64_t PayloadBytes = 0;
  std::chrono::steady_clock::duration PipelineAge{}, Scale{}, Encode{}, Write{};
  int64_t SkipRun = 0;
  bool ShouldSubmit = false;
  int64_t ProducedCount = 0, SentCount = 0, DroppedCount = 0;
};

class Tracer {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives one complete line (ending in a line feed) per call.
  using Writer = std::function<void(std::string_view line)>;

  // How long events may gather before they are written, while they keep coming.
  static constexpr Clock::duration kFlushInterval = std::chrono::seconds(1);

  // Starts the writer thread. `start` is the reference of "uptime_s".
  Tracer(Writer w, Clock::time_point start, size_t capacity,
         Clock::duration flushEvery = kFlushInterval);
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  void Send(const SendEvent& e);
  void Operation(Clock::duration operationToSend, Clock::duration inputToCapture,
                 Clock::duration captureToSend, uint64_t captureID, int64_t payloadBytes,
                 int64_t skipRun, bool shouldSubmit, bool acceptedForStats);
  void Drop(std::string_view reason, uint64_t captureID, int64_t payloadBytes);
  // Writes what is queued and the summary line, then stops the writer. Only the first call
  // does anything.
  void Close();

  uint64_t Dropped() const { return dropped_.load(); }

 private:
  enum class Kind : uint8_t { send, operation, drop };
  struct Record {
    Kind kind = Kind::send;
    double uptimeS = 0;
    SendEvent send;
    Clock::duration opToSend{}, inputToCapture{}, captureToSend{};
    uint64_t captureID = 0;
    int64_t payloadBytes = 0, skipRun = 0;
    bool shouldSubmit = false, accepted = false;
    std::string reason;
  };

  void enqueue(Record&& r);
  void writer();
  void writeRecord(const Record& r);
  double uptime() const;

  Writer out_;
  Clock::time_point start_;
  Clock::duration flushEvery_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> ring_;
  size_t head_ = 0, count_ = 0;
  size_t urgent_;      // a queue this full is written without waiting for the interval
  bool idle_ = false;  // the writer waits for the next event, not for the interval
  bool quit_ = false;
  std::vector<Record> batch_;  // writer thread only
  std::thread thread_;
};

// A writer for standard error: each line with one write call.
Tracer::Writer stderrWriter();

// The application's tracer: standard error, capacity 8192.
std::unique_ptr<Tracer> NewTracer(Tracer::Writer w, Tracer::Clock::time_point start,
                                  size_t capacity = 8192);

}  // namespace sd::telemetry
