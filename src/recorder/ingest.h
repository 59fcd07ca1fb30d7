#pragma once
// The recording's frame tap and durable ingest uploader.
//
// The tap takes every sent frame without ever blocking the sender (a bounded queue; a full
// queue drops and counts), turns it into a chunk plaintext on its own worker thread and
// hands it to the uploader. The uploader numbers each chunk, persists the counter before the
// number is used, seals the chunk with the stream key and writes it durably into the spool;
// Run uploads spooled chunks one at a time in number order and removes each only after the
// notary answered it with a well-formed anchor. After a crash a new uploader on the same
// spool re-sends what is spooled and jumps its counter past every number that may have been
// used, so no number (the AES-GCM nonce) is ever sealed twice under one key.
//
// Thread contract: FrameTap::OnFrame from the sender's thread (never blocks); the tap's
// worker calls Uploader::Enqueue; one thread runs Uploader::Run; Pending and FinalizeState
// from any thread. Callbacks run on the thread that triggers them and must not block.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/signal.h"
#include "notary/durable.h"
#include "notary/formats.h"
#include "platform/http_client.h"
#include "protocol/frame.h"

namespace sd::ingest {

using notary::ByteView;

const Error& errChunkTooLarge();  // "ingest: chunk exceeds server cap"
const Error& errSessionClosed();  // "ingest: session is closed for further chunks"
const Error& errSpoolFull();      // "ingest: spool is full"

inline constexpr size_t kMaxSealedChunk = 1048576;
inline constexpr uint64_t kRecoveryStep = 1048576;
inline constexpr size_t kDefaultTapQueue = 256;
inline constexpr uint64_t kDefaultMaxSpoolBytes = 256ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultMaxRetry{60000};

// A decimal unsigned 64-bit number that fills the whole text: no sign, no white space, no
// other character; none on overflow.
std::optional<uint64_t> parseDecimalU64(std::string_view text);

// The seconds of a "Retry-After" header (trimmed, a positive whole number), or none: an
// HTTP date, a word or zero make the caller use its own backoff.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value);

// The wait before the next attempt: `delay` held to `cap`, times 0.5 + 0.5 × u with u in
// [0, 1).
Clock::duration jittered(Clock::duration delay, Clock::duration cap, double u);

// "chunk-%020d.ct"
std::string chunkName(uint64_t seq);

struct Session {
  std::string BaseURL;
  std::string Org;
  std::string SessionID;
  std::string Party;
  uint64_t SuiteID = 0;  // 0 means 1
  Bytes StreamKey;       // 32 bytes
  Bytes SignKey;         // 64-byte Ed25519 private key
  Bytes OperatorPK;      // 32 bytes
  Bytes ClientPK;        // 32 bytes
};

struct Config {
  Session session;
  std::string SpoolDir;
  std::shared_ptr<HttpClient> HTTPClient;         // absent: a new client
  std::chrono::milliseconds MaxRetryInterval{0};  // 0 or less: 60 s
  int64_t BytesPerSec = 0;                        // 0 or less: no limit
  bool KeepSealed = false;
  // Total bytes of sealed chunks the spool may hold; a chunk beyond it is refused with
  // errSpoolFull before it takes a number. 0: kDefaultMaxSpoolBytes.
  uint64_t MaxSpoolBytes = 0;
  std::function<void(const notary::Anchor&)> OnAnchor;
  std::function<void(const Error&)> OnFatal;
  std::function<void(std::string_view step, Clock::duration took)> OnTiming;
  // Test hooks: the folder flush, and the random number u of the backoff jitter.
  durable::SyncDirFunc syncDir;
  std::function<double()> jitterSource;
};

class Uploader {
 public:
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  Result<uint64_t> Enqueue(ByteView plaintext);
  // Until `ctx` ends (no error) or a fatal error (returned). A time-out of one request is
  // a failed attempt like any other, never the end of the run.
  Status Run(const ContextPtr& ctx);
  size_t Pending() const;
  // (hex Merkle root over the acknowledged leaves, last anchor sig); both empty when no
  // chunk was acknowledged.
  std::pair<std::string, std::string> FinalizeState() const;
  // The next number to assign (for tests and diagnostics).
  uint64_t nextSeq() const;
  uint64_t spoolBytes() const;

 private:
  friend Result<std::unique_ptr<Uploader>> New(Config cfg);
  Uploader() = default;
  Status recover();
  Status persistNextSeq(uint64_t n);
  Status writeChunk(uint64_t seq, ByteView sealed);
  struct SendOutcome {
    std::optional<Error> err;
    bool terminal = false;
    std::optional<Clock::duration> retryAfter;
  };
  SendOutcome send(const ContextPtr& ctx, uint64_t seq, const Bytes& sealed);
  Status acknowledge(uint64_t seq, uint64_t size);
  Status fatal(const Error& e);
  void timing(std::string_view step, Clock::time_point since) const;
  double jitterU();

  Config cfg_;
  std::shared_ptr<HttpClient> http_;
  std::string url_;
  mutable std::mutex mu_;
  uint64_t nextSeq_ = 1;
  std::deque<uint64_t> pending_;
  bool closed_ = false;
  std::optional<Error> durFail_;
  std::vector<Bytes> leaves_;
  std::string lastAnchorSig_;
  uint64_t spoolBytes_ = 0;
  WakeQueue wake_;
};

Result<std::unique_ptr<Uploader>> New(Config cfg);

// Where the tap delivers chunk plaintexts (the uploader).
using EnqueueFunc = std::function<Result<uint64_t>(ByteView plaintext)>;
// reason, the frame, and the error when there is one.
using DropFunc =
    std::function<void(std::string_view reason, const transport::Frame& f, const Error* err)>;

class FrameTap {
 public:
  // Starts the worker; `queueSize` 0 or less means 256.
  FrameTap(EnqueueFunc dest, int queueSize, DropFunc onDrop);
  ~FrameTap();
  FrameTap(const FrameTap&) = delete;
  FrameTap& operator=(const FrameTap&) = delete;

  // Never waits for the worker: the frame's bytes are shared, the queue insert is
  // non-blocking, a full queue drops the frame as "queue_full".
  void OnFrame(const transport::Frame& f);
  // Later frames are "tap_closed"; returns when every queued frame has been handled.
  void Close();
  uint64_t dropped() const { return dropped_.load(); }

 private:
  void work();
  void record(const transport::Frame& f);
  void drop(std::string_view reason, const transport::Frame& f, const Error* err);

  EnqueueFunc dest_;
  DropFunc onDrop_;
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<transport::Frame> q_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::mutex closeMu_;
  std::thread worker_;
};

}  // namespace sd::ingest
