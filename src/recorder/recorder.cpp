/*
 * Takes one recording from opening the notary session to storing the signed proof. Start launches
 * an establishment task and a watcher thread; establishment publishes the tap and the uploader
 * under mu_, starts the upload task and switches the sink. stop works in a fixed order: detach the
 * sink, end establishment, drain, end the upload, finalize. The session id and keys are written by
 * establishment without a lock, so stop and finalize read them only after estDone_. When the
 * parent context ends, the watcher runs the same stop.
 */
#include "recorder/recorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/durable_file.h"
#include "base/env.h"
#include "notary/crypto.h"
#include "notary/durable.h"
#include "notary/keystore.h"
#include "notary/kx.h"
#include "notary/notary_http.h"
#include "notary/session.h"

namespace sd::recorder {

namespace {

using namespace std::chrono_literals;

class TapSink final : public transport::FrameSink {
 public:
  explicit TapSink(std::shared_ptr<ingest::FrameTap> tap) : tap_(std::move(tap)) {}
  void OnFrame(const transport::Frame& f) override { tap_->OnFrame(f); }

 private:
  std::shared_ptr<ingest::FrameTap> tap_;
};

Status syncProofDir(const std::string& dir) {
  return durable::SyncDirAs("recording", dir);
}

Status writeProof(const std::string& dir, const std::string& sid, const std::string& text) {
  if (auto st = durable::makePrivateDir(dir); !st) {
    return fail(Error::wrap("recording: create proof dir", st.error()));
  }
  std::string tmp = dir + "/" + sid + ".json.tmp";
  // O_TRUNC lets a .tmp left by an interrupted run be reused; O_NOFOLLOW makes the open fail if
  // that name is a symlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("recording: open proof: {}", strerror(errno)));
  auto failTmp = [&](std::string what) -> Status {
    ::unlink(tmp.c_str());
    return fail(std::move(what));
  };
  if (!writeAll(fd, text)) {
    // close may overwrite errno, so the write error is kept first.
    int e = errno;
    ::close(fd);
    return failTmp(fmt::format("recording: write proof: {}", strerror(e)));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return failTmp(fmt::format("recording: sync proof: {}", strerror(e)));
  }
  if (::close(fd) != 0) return failTmp(fmt::format("recording: close proof: {}", strerror(errno)));
  if (::rename(tmp.c_str(), (dir + "/" + sid + ".json").c_str()) != 0) {
    return failTmp(fmt::format("recording: commit proof: {}", strerror(errno)));
  }
  // The rename lasts through a power loss only once the directory is synced. The proof already has
  // its final name here, so a failure is reported but removes nothing.
  if (auto st = syncProofDir(dir); !st) {
    return fail(Error::wrap("recording: proof dir sync", st.error()));
  }
  return {};
}

}  // namespace

// --- SwitchSink ---

SwitchSink::SwitchSink() : nop_(std::make_shared<transport::NopSink>()), cur_(nop_) {}

void SwitchSink::OnFrame(const transport::Frame& f) {
  // The local reference keeps the sink alive for this frame if another thread swaps it meanwhile;
  // such a frame still goes to the old sink.
  std::shared_ptr<transport::FrameSink> s = cur_.load(std::memory_order_acquire);
  s->OnFrame(f);
}

void SwitchSink::Set(std::shared_ptr<transport::FrameSink> s) {
  // Null selects nop_, so cur_ is never empty and OnFrame needs no check.
  cur_.store(s ? std::move(s) : nop_, std::memory_order_release);
}

void SwitchSink::ResetIf(const std::shared_ptr<transport::FrameSink>& mine) {
  if (!mine) return;
  std::shared_ptr<transport::FrameSink> expected = mine;
  cur_.compare_exchange_strong(expected, nop_);
}

std::shared_ptr<transport::FrameSink> SwitchSink::Current() const {
  return cur_.load();
}

// --- configuration ---

bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string lower = h;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Works in place: once the text fields have passed, a missing data folder, non-positive durations
// and an empty logger are filled in. PollInterval and MaxSpoolBytes stay as given, so a zero goes
// on to the mailbox and the uploader.
Status Normalize(Config& cfg, Bytes& operatorPK) {
  const std::string& u = cfg.NotaryURL;
  auto sep = u.find("://");
  if (sep == std::string::npos || sep == 0) return fail("recording: notary url is not a valid URL");
  std::string scheme = u.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = u.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return fail("recording: notary url is not a valid URL");
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty() || host == "[]") return fail("recording: notary url is not a valid URL");
  if (scheme == "http") {
    if (!isLoopbackHost(host)) {
      return fail("recording: notary url must be https (http is loopback-only)");
    }
  } else if (scheme != "https") {
    return fail("recording: notary url must be https");
  }
  if (cfg.Org.empty() || cfg.Org.find_first_of("\r\n") != std::string::npos) {
    return fail("recording: org is required and must not contain newlines");
  }
  std::string pk = trimSpace(cfg.OperatorPKHex);
  auto key = hexDecode(pk);
  if (!key || key->size() != 32) {
    return fail("recording: operator public key must be hex(32 bytes)");
  }
  operatorPK = *key;
  if (cfg.DataDir.empty()) {
    Result<std::string> dir =
        cfg.ResolveDataDir ? cfg.ResolveDataDir() : Result<std::string>(fail("no data folder"));
    if (!dir) return fail(Error::wrap("recording: resolve data dir", dir.error()));
    cfg.DataDir = *dir;
  }
  if (cfg.Retention.count() <= 0) cfg.Retention = std::chrono::seconds(7776000);
  if (cfg.KXTimeout.count() <= 0) cfg.KXTimeout = 120s;
  if (cfg.StopDrain.count() <= 0) cfg.StopDrain = 5s;
  if (cfg.FinalizeTimeout.count() <= 0) cfg.FinalizeTimeout = 5s;
  if (!cfg.Logf) cfg.Logf = [](std::string_view) {};
  return {};
}

// --- Recorder ---

Result<std::unique_ptr<Recorder>> Start(const ContextPtr& ctx, std::shared_ptr<SwitchSink> sink,
                                        Config cfg) {
  if (!sink) return fail("recording: sink is required");
  Bytes opPK;
  if (auto st = Normalize(cfg, opPK); !st) return fail(st.error());
  std::unique_ptr<Recorder> r(new Recorder());
  r->cfg_ = std::move(cfg);
  r->cfg_.HTTPClient = notary::clientOrNew(r->cfg_.HTTPClient);
  r->drops_->logf = r->cfg_.Logf;
  r->operatorPK_ = std::move(opPK);
  r->sink_ = std::move(sink);
  r->parentCtx_ = ctx;
  // Establishment ends with the caller's context, but the upload has a root of its own: a
  // cancelled parent must still leave stop the time to drain the spool.
  r->estCtx_ = Context::withCancel(ctx);
  r->upCtx_ = Context::withCancel(Context::background());
  Recorder* self = r.get();
  self->tasks_.go("rec-establish", [self] { self->establish(); });
  // The parent context may outlive the recorder. The weak pointer lets a late callback find the
  // signal gone and do nothing, without touching the recorder.
  std::weak_ptr<Signal> wake = self->wake_;
  self->parentDoneID_ = ctx->onDone([wake] {
    if (auto w = wake.lock()) w->close();
  });
  self->watcher_ = std::thread([self] {
    pthread_setname_np(pthread_self(), "rec-watch");
    self->wake_->wait();
    // Both the parent's end and stop close wake_. stop closes stopCh_ first, so if stopCh_ is
    // still open here the parent has ended and the watcher must do the stop itself.
    if (!self->stopCh_.closed()) self->stop(true);
  });
  return r;
}

Recorder::~Recorder() {
  // The tasks and the watcher hold a raw pointer to the recorder, so its members may go only after
  // they are joined.
  Stop();
}

void Recorder::log(std::string_view line) const {
  cfg_.Logf(line);
}

std::string Recorder::SessionID() const {
  std::lock_guard lk(mu_);
  return openedID_;
}

bool Recorder::Established() const {
  std::lock_guard lk(mu_);
  return tap_ != nullptr;
}

void Recorder::removeExpiredSpools() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::path(cfg_.DataDir) / "spool";
  // symlink_status does not follow links, so a linked spool folder, or a linked entry in it, is
  // skipped. A missing folder ends the sweep here too.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  const auto limit = fs::file_time_type::clock::now() - cfg_.Retention;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!fs::is_directory(it->symlink_status(e2))) continue;
    auto mt = fs::last_write_time(it->path(), e2);
    if (e2 || mt >= limit) continue;
    fs::remove_all(it->path(), e2);
    log(fmt::format(
        "recording: removed the spool of session {} (older than the retention period){}",
        it->path().filename().string(), e2 ? ": " + e2.message() : ""));
  }
}

void Recorder::DropCount::onDrop(std::string_view reason, const Error* err) {
  uint64_t total = n.fetch_add(1) + 1;
  // Logs drops 1, 65, 129 and so on, so a long outage does not flood the log. fetch_add gives each
  // caller its own total, so concurrent drops cannot skip a mark or log it twice.
  if (total % 64 == 1) {
    logf(fmt::format("recording: frame dropped ({}, total {}): {}", reason, total,
                     err ? err->message() : "<nil>"));
  }
}

// Only detaches; draining and finalizing stay with stop. Taking mu_ makes a fatal error that comes
// during attachment wait until the sink is set. Otherwise the reset would run first and the dead
// tap would be attached after it.
void Recorder::onFatal(const Error& e) {
  log(fmt::format("recording: uploader fatal, detaching tap: {}", e.message()));
  std::shared_ptr<transport::FrameSink> mine;
  {
    std::lock_guard lk(mu_);
    mine = tapSink_;
  }
  sink_->ResetIf(mine);
}

Status Recorder::establishSteps() {
  auto step = [](const char* label, const Error& cause) {
    return Error(fmt::format("recording: {}: {}", label, cause.message()), cause);
  };
  removeExpiredSpools();
  auto kp = notary::ed25519Generate();
  if (!kp) return fail(step("セッション鍵生成", kp.error()));
  auto opened =
      notarysession::Open(estCtx_, cfg_.NotaryURL, cfg_.Org, cfg_.HTTPClient, operatorPK_, kp->pub);
  if (!opened) return fail(step("セッション開設", opened.error()));
  // The id becomes part of file and folder names below, so it is checked before it is kept.
  if (!keystore::validSessionID(opened->SessionID)) {
    return fail(
        step("セッション ID 検証", Error("recording: server returned an unsafe session id")));
  }
  sessionID_ = opened->SessionID;
  signKey_ = kp->priv;
  clientPK_ = kp->pub;
  notaryPK_ = opened->NotaryPK;
  {
    // SessionID() may be called at any time, so it reads this copy under mu_; sessionID_ itself is
    // used without the lock.
    std::lock_guard lk(mu_);
    openedID_ = sessionID_;
  }
  log(fmt::format("recording: session {} opened, client session pk {} — waiting for operator kx",
                  sessionID_, hexEncode(clientPK_)));
  auto mb = kx::NewMailbox(
      {cfg_.NotaryURL, cfg_.Org, sessionID_, "C", cfg_.PollInterval, cfg_.HTTPClient});
  if (!mb) return fail(step("KX メールボックス", mb.error()));
  auto kctx = Context::withTimeout(estCtx_, cfg_.KXTimeout);
  auto hs = kx::RunClient(kctx, *mb, sessionID_, 0, signKey_, operatorPK_, clientPK_);
  kctx->cancel();
  if (!hs) return fail(step("鍵確立", hs.error()));
  auto store = keystore::NewFileStore(cfg_.DataDir + "/keys");
  if (!store) return fail(step("keystore", store.error()));
  keystore::Record rec;
  rec.SessionID = sessionID_;
  rec.SuiteID = hs->SuiteID;
  rec.TranscriptHash = hs->TranscriptHash;
  rec.KeyO.assign(hs->Keys.KeyO.begin(), hs->Keys.KeyO.end());
  rec.KeyC.assign(hs->Keys.KeyC.begin(), hs->Keys.KeyC.end());
  rec.OrgID = cfg_.Org;
  rec.OperatorPK = operatorPK_;
  rec.ClientPK = clientPK_;
  rec.RetentionUntil = std::chrono::system_clock::now() + cfg_.Retention;
  // The keys are stored before the uploader exists, so no frame is recorded under a key that was
  // never saved.
  if (auto st = store->Put(rec); !st) return fail(step("鍵レコード永続化", st.error()));

  ingest::Config ic;
  ic.session = {cfg_.NotaryURL, cfg_.Org, sessionID_,  "C",      hs->SuiteID,
                rec.KeyC,       signKey_, operatorPK_, clientPK_};
  ic.SpoolDir = cfg_.DataDir + "/spool/" + sessionID_;
  ic.HTTPClient = cfg_.HTTPClient;
  ic.MaxSpoolBytes = cfg_.MaxSpoolBytes;
  ic.OnFatal = [this](const Error& e) { onFatal(e); };
  auto up = ingest::New(std::move(ic));
  if (!up) return fail(step("ingest uploader", up.error()));
  std::shared_ptr<ingest::Uploader> uploader = std::move(*up);

  auto tap = std::make_shared<ingest::FrameTap>(
      [uploader](ingest::ByteView pt) { return uploader->Enqueue(pt); }, 0,
      // A sender may still hold the tap for one frame after the recorder is gone: the drop
      // count is shared with the tap, never reached through the recorder.
      [drops = drops_](std::string_view reason, const transport::Frame&, const Error* e) {
        drops->onDrop(reason, e);
      });
  // Attached under the lock: a Stop either came first (nothing is attached) or finds the
  // tap attached and detaches it.
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    tap->Close();
    return {};
  }
  tap_ = tap;
  up_ = uploader;
  upDone_ = std::make_shared<Signal>();
  tapSink_ = std::make_shared<TapSink>(tap);
  auto done = upDone_;
  tasks_.go("rec-upload", [this, uploader, done] {
    auto st = uploader->Run(upCtx_);
    if (!st && !st.error().is(errCanceled())) {
      log(fmt::format("recording: uploader stopped: {}", st.error().message()));
    }
    done->close();
  });
  sink_->Set(tapSink_);
  // Logf is the caller's code: if it called SessionID() or Established() while mu_ was held, it
  // would deadlock.
  lk.unlock();
  log(fmt::format("recording: established (session {})", sessionID_));
  return {};
}

void Recorder::establish() {
  auto st = establishSteps();
  if (!st) {
    estErr_ = st.error();
    log(fmt::format("{}（録画なしで継続）", st.error().message()));
  }
  // Closed on success and failure alike, since stop waits for it without a time limit.
  estDone_.close();
}

void Recorder::Stop() {
  stop(false);
}

void Recorder::stop(bool fromWatcher) {
  {
    std::unique_lock lk(mu_);
    if (stopped_) {
      lk.unlock();
      // Every caller returns only when the stop is complete.
      stopComplete_.wait();
      joinAll(fromWatcher);
      return;
    }
    stopped_ = true;
  }
  stopCh_.close();
  wake_->close();
  std::shared_ptr<ingest::FrameTap> tap;
  std::shared_ptr<ingest::Uploader> up;
  std::shared_ptr<Signal> upDone;
  {
    std::lock_guard lk(mu_);
    // Detached first, so new frames go elsewhere during the drain. If establishment has not
    // attached yet, tapSink_ is null and this does nothing; establishment then sees stopped_ and
    // attaches nothing.
    sink_->ResetIf(tapSink_);
  }
  estCtx_->cancel();
  estDone_.wait();
  {
    std::lock_guard lk(mu_);
    tap = tap_;
    up = up_;
    upDone = upDone_;
  }
  if (!tap) {
    upCtx_->cancel();
  } else {
    tap->Close();
    // A bounded wait: with the default of 5 s and pauses of 50 ms, Pending is looked at about 100
    // times before the drain is given up.
    auto end = Clock::now() + cfg_.StopDrain;
    while (up->Pending() > 0 && Clock::now() < end) std::this_thread::sleep_for(50ms);
    upCtx_->cancel();
    // FinalizeState is read only after Run has returned, so finalize works on what the upload left
    // behind, not on a moving state.
    upDone->wait();
    finalize();
  }
  // Must come before joinAll: if the parent ended meanwhile, the watcher may itself be inside stop
  // waiting for this signal, and joining it first would hang.
  stopComplete_.close();
  joinAll(fromWatcher);
}

void Recorder::joinAll(bool fromWatcher) {
  {
    // One caller joins the tasks while the others wait here for it to finish.
    std::lock_guard lk(joinMu_);
    tasks_.wait();
  }
  // The watcher never joins itself. It is joined without joinMu_ held: a watcher that
  // completed the stop itself takes joinMu_ on its way out.
  if (fromWatcher) return;
  std::lock_guard lk(watcherMu_);
  if (watcher_.joinable()) {
    watcher_.join();
    parentCtx_->removeOnDone(parentDoneID_);
  }
}

void Recorder::finalize() {
  std::shared_ptr<ingest::Uploader> up;
  {
    std::lock_guard lk(mu_);
    up = up_;
  }
  auto [root, lastSig] = up->FinalizeState();
  if (root.empty()) {
    log(fmt::format("recording: no anchored chunks — skipping finalize (session {})", sessionID_));
    return;
  }
  // Starts from the background context, because upCtx_ is cancelled by now and the parent may have
  // ended.
  auto ctx = Context::withTimeout(Context::background(), cfg_.FinalizeTimeout);
  notarysession::FinalizeRequest req{sessionID_, "C",       signKey_,    root,
                                     lastSig,    notaryPK_, operatorPK_, clientPK_};
  auto proof = notarysession::Finalize(ctx, cfg_.NotaryURL, cfg_.Org, cfg_.HTTPClient, req);
  ctx->cancel();
  if (!proof) {
    log(fmt::format("recording: finalize failed (session {}): {}", sessionID_,
                    proof.error().message()));
    return;
  }
  auto st = writeProof(cfg_.DataDir + "/proofs", sessionID_, proof->toJson().dump());
  if (!st) {
    log(fmt::format("recording: proof persist failed (session {}): {}", sessionID_,
                    st.error().message()));
    return;
  }
  log(fmt::format("recording: finalized (session {}, proof status {})", sessionID_, proof->Status));
}

}  // namespace sd::recorder
