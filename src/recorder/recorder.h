#pragma once
// The recorder: one notarised recording of a support session. Start returns at once; in
// the background it opens a notary session, runs the key exchange with the operator, stores
// the keys and only then points the application's frame sink at a frame tap. Every failure
// before that is one log line and the session goes on unrecorded. Stop detaches the tap,
// drains the spool for a bounded time, finalizes the session with the notary and stores the
// signed proof.
//
// Thread contract: Start and Stop from any thread; every caller of Stop returns only when
// the stop is complete, and a Stop from a thread other than the recorder's own watcher also
// joins every thread of the recorder. The destructor stops and joins. SwitchSink::OnFrame
// from the sender's thread: one atomic load and the tap's non-blocking OnFrame.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/signal.h"
#include "platform/http_client.h"
#include "protocol/frame.h"
#include "recorder/ingest.h"

namespace sd::recorder {

// Forwards every frame to the current sink: the do-nothing sink, or a recording's tap.
class SwitchSink final : public transport::FrameSink {
 public:
  SwitchSink();
  void OnFrame(const transport::Frame& f) override;
  void Set(std::shared_ptr<transport::FrameSink> s);
  // Back to the do-nothing sink, but only while it still points at `mine`: a recorder never
  // detaches the tap of the recording that followed it.
  void ResetIf(const std::shared_ptr<transport::FrameSink>& mine);
  std::shared_ptr<transport::FrameSink> Current() const;

 private:
  const std::shared_ptr<transport::FrameSink> nop_;
  std::atomic<std::shared_ptr<transport::FrameSink>> cur_;
};

using LogFunc = std::function<void(std::string_view line)>;

struct Config {
  std::string NotaryURL;
  std::string Org;
  std::string OperatorPKHex;
  std::string DataDir;  // empty: the folder ResolveDataDir gives
  // The default data folder (the user configuration folder + "SorvelDesk/recording").
  std::function<Result<std::string>()> ResolveDataDir;
  std::chrono::seconds Retention{0};             // 0: 90 days
  std::chrono::milliseconds KXTimeout{0};        // 0: 120 s
  std::chrono::milliseconds PollInterval{0};     // 0: the mailbox's 1 s
  std::chrono::milliseconds StopDrain{0};        // 0: 5 s
  std::chrono::milliseconds FinalizeTimeout{0};  // 0: 5 s
  uint64_t MaxSpoolBytes = 0;                    // 0: the uploader's default
  std::shared_ptr<HttpClient> HTTPClient;
  LogFunc Logf;  // one finished line; empty: nothing is logged
};

// Checks and completes a configuration ("recording: ..." errors); the decoded operator key
// goes to `operatorPK`.
Status Normalize(Config& cfg, Bytes& operatorPK);

// True for "localhost" and loopback IP addresses (127.0.0.0/8, ::1), brackets allowed.
bool isLoopbackHost(std::string_view host);

class Recorder {
 public:
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Stop();
  // The notary session id once opened (empty before).
  std::string SessionID() const;
  uint64_t Drops() const { return drops_->n.load(); }
  // Whether the tap was attached (for tests).
  bool Established() const;

 private:
  friend Result<std::unique_ptr<Recorder>> Start(const ContextPtr& ctx,
                                                 std::shared_ptr<SwitchSink> sink, Config cfg);
  Recorder() = default;
  void establish();
  Status establishSteps();
  void removeExpiredSpools();
  void onFatal(const Error& e);
  void finalize();
  void stop(bool fromWatcher);
  void joinAll(bool fromWatcher);
  void log(std::string_view line) const;

  Config cfg_;
  Bytes operatorPK_;
  std::shared_ptr<SwitchSink> sink_;
  ContextPtr estCtx_, upCtx_, parentCtx_;
  Signal estDone_, stopCh_, stopComplete_;
  std::shared_ptr<Signal> wake_ = std::make_shared<Signal>();
  uint64_t parentDoneID_ = 0;
  std::optional<Error> estErr_;
  std::string sessionID_;  // written by establishment before anything reads it after estDone
  Bytes signKey_, clientPK_, notaryPK_;

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<ingest::FrameTap> tap_;
  std::shared_ptr<ingest::Uploader> up_;
  std::shared_ptr<Signal> upDone_;
  std::shared_ptr<transport::FrameSink> tapSink_;
  std::string openedID_;  // SessionID() under mu_

  struct DropCount {
    std::atomic<uint64_t> n{0};
    LogFunc logf;
    void onDrop(std::string_view reason, const Error* err);
  };
  std::shared_ptr<DropCount> drops_ = std::make_shared<DropCount>();
  TaskGroup tasks_;       // establishment and upload
  std::mutex joinMu_;     // held while joining tasks_
  std::mutex watcherMu_;  // held while joining watcher_ (never together with joinMu_)
  std::thread watcher_;
};

Result<std::unique_ptr<Recorder>> Start(const ContextPtr& ctx, std::shared_ptr<SwitchSink> sink,
                                        Config cfg);

}  // namespace sd::recorder
