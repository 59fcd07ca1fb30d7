/*
 * Producer calls stamp an event with the uptime, copy it into a Record and queue it in a ring
 * guarded by mu_. The writer thread moves queued records into batch_ under that lock, then encodes
 * and outputs them with the lock released, so slow output does not hold up producers. idle_ tells
 * producers which of its two waits the writer is in, and so which queue length calls for a
 * wake-up. Close raises closed_, then quit_, and joins the thread, which drains the ring and ends
 * with the summary line.
 */
#include "telemetry/tracer.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "telemetry/collector.h"

namespace sd::telemetry {

namespace {

const char* traceCodec(uint8_t c) {
  return c == 0 ? "jpeg" : c == 1 ? "h264" : "unknown";
}

}  // namespace

// A capacity of 0 becomes 1, so the modulo by ring_.size() stays defined. urgent_ is computed from
// ring_, which must therefore stay declared before it: capacity 8192 gives 4096, capacity 1 gives
// 1.
Tracer::Tracer(Writer w, Clock::time_point start, size_t capacity, Clock::duration flushEvery)
    : out_(std::move(w)),
      start_(start),
      flushEvery_(flushEvery),
      ring_(capacity > 0 ? capacity : 1),
      urgent_(std::max<size_t>(ring_.size() / 2, 1)) {
  // Started in the body, once the members are initialised, because writer() uses the mutex and the
  // ring straight away.
  thread_ = std::thread([this] { writer(); });
}

Tracer::~Tracer() {
  Close();
}

double Tracer::uptime() const {
  return durSeconds(Clock::now() - start_);
}

void Tracer::Send(const SendEvent& e) {
  Record r;
  r.kind = Kind::send;
  // Taken on the calling thread, so the line shows when the event happened, not when the writer
  // reached it.
  r.uptimeS = uptime();
  r.send = e;
  enqueue(std::move(r));
}

void Tracer::Operation(Clock::duration operationToSend, Clock::duration inputToCapture,
                       Clock::duration captureToSend, uint64_t captureID, int64_t payloadBytes,
                       int64_t skipRun, bool shouldSubmit, bool acceptedForStats) {
  Record r;
  r.kind = Kind::operation;
  r.uptimeS = uptime();
  r.opToSend = operationToSend;
  r.inputToCapture = inputToCapture;
  r.captureToSend = captureToSend;
  r.captureID = captureID;
  r.payloadBytes = payloadBytes;
  r.skipRun = skipRun;
  r.shouldSubmit = shouldSubmit;
  r.accepted = acceptedForStats;
  enqueue(std::move(r));
}

void Tracer::Drop(std::string_view reason, uint64_t captureID, int64_t payloadBytes) {
  Record r;
  r.kind = Kind::drop;
  r.uptimeS = uptime();
  // Copied into an owned string, since the record outlives the caller's view.
  r.reason = reason;
  r.captureID = captureID;
  r.payloadBytes = payloadBytes;
  enqueue(std::move(r));
}

void Tracer::enqueue(Record&& r) {
  if (closed_.load()) return;
  bool wake;
  {
    std::lock_guard lk(mu_);
    // A full ring refuses the new event and keeps the older ones.
    if (count_ == ring_.size()) {
      dropped_.fetch_add(1);
      return;
    }
    // The free slot follows the last queued one and wraps: with 8 slots, head_ 6 and count_ 3 it
    // is (6 + 3) % 8 = 1.
    ring_[(head_ + count_) % ring_.size()] = std::move(r);
    ++count_;
    // An idle writer needs one notification, at the step from 0 to 1; otherwise the one at urgent_
    // cuts the interval short. If the writer is busy writing at that moment nothing is lost,
    // because its next wait checks count_ before sleeping.
    wake = idle_ ? count_ == 1 : count_ == urgent_;
  }
  if (wake) cv_.notify_one();
}

void Tracer::writeRecord(const Record& r) {
  nlohmann::ordered_json j;
  switch (r.kind) {
    case Kind::send:
      j["type"] = "send";
      j["uptime_s"] = r.uptimeS;
      j["capture_seq"] = r.send.CaptureSeq;
      j["codec"] = traceCodec(r.send.Codec);
      j["keyframe"] = r.send.Keyframe;
      j["payload_bytes"] = r.send.PayloadBytes;
      j["pipeline_age_ms_raw"] = durMS(r.send.PipelineAge);
      j["scale_ms"] = durMS(r.send.Scale);
      j["encode_ms"] = durMS(r.send.Encode);
      j["write_ms_raw"] = durMS(r.send.Write);
      j["skip_run_length"] = r.send.SkipRun;
      j["should_submit"] = r.send.ShouldSubmit;
      j["produced_count"] = r.send.ProducedCount;
      j["sent_count"] = r.send.SentCount;
      j["dropped_count"] = r.send.DroppedCount;
      break;
    case Kind::operation:
      j["type"] = "operation";
      j["uptime_s"] = r.uptimeS;
      j["operation_to_send_ms_raw"] = durMS(r.opToSend);
      j["input_to_capture_ms"] = durMS(r.inputToCapture);
      j["capture_to_send_ms"] = durMS(r.captureToSend);
      j["capture_seq"] = r.captureID;
      j["payload_bytes"] = r.payloadBytes;
      j["skip_run_length"] = r.skipRun;
      j["should_submit"] = r.shouldSubmit;
      j["accepted_for_stats"] = r.accepted;
      break;
    case Kind::drop:
      j["type"] = "drop";
      j["uptime_s"] = r.uptimeS;
      j["reason"] = r.reason;
      j["capture_seq"] = r.captureID;
      j["payload_bytes"] = r.payloadBytes;
      break;
  }
  std::string line;
  try {
    line = j.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // not encodable (invalid UTF-8 in a reason): skipped
  }
  line.push_back('\n');
  out_(line);
}

void Tracer::writer() {
  pthread_setname_np(pthread_self(), "sd-trace");  // for stack dumps and profilers
  bool gathering = false;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (gathering) {
        // An event arriving 0.3 s into a 1 s interval stays queued for the remaining 0.7 s, unless
        // the queue reaches urgent_ or Close is called.
        cv_.wait_for(lk, flushEvery_, [&] { return quit_ || count_ >= urgent_; });
      } else {
        idle_ = true;
        cv_.wait(lk, [&] { return quit_ || count_ > 0; });
        idle_ = false;
      }
      if (count_ == 0) {
        if (quit_) break;   // quit with nothing left
        gathering = false;  // a quiet interval: the next event is written at once
        continue;
      }
      batch_.clear();
      // Moves the records out so the lock is held briefly; batch_ keeps its storage between
      // rounds.
      for (; count_ > 0; --count_) {
        batch_.push_back(std::move(ring_[head_]));
        head_ = (head_ + 1) % ring_.size();
      }
      gathering = true;
    }
    for (const auto& r : batch_) writeRecord(r);
  }
  nlohmann::ordered_json s;
  s["type"] = "trace_summary";
  s["uptime_s"] = uptime();
  s["dropped_events"] = dropped_.load();
  std::string line = s.dump();
  line.push_back('\n');
  out_(line);
}

void Tracer::Close() {
  // closed_ goes first to turn new events away. quit_ is set under mu_ so the writer cannot miss
  // it between testing its condition and going to sleep. Close must not be called from the Writer
  // callback, which runs on the thread being joined.
  std::call_once(closeOnce_, [this] {
    closed_.store(true);
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  });
}

Tracer::Writer stderrWriter() {
  return [](std::string_view line) {
    if (::write(2, line.data(), line.size()) < 0) {
      // write errors are ignored
    }
  };
}

std::unique_ptr<Tracer> NewTracer(Tracer::Writer w, Tracer::Clock::time_point start,
                                  size_t capacity) {
  return std::make_unique<Tracer>(std::move(w), start, capacity);
}

}  // namespace sd::telemetry
