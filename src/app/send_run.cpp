#include "app/send_run.h"

#include <pthread.h>

#include <algorithm>
#include <random>
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "control/clipboard_sync.h"
#include "rtc/webrtc_session.h"
#include "screen/frame_sender.h"
#include "telemetry/collector.h"

namespace sd {

namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshInterval = 3s;
// Pipeline ages beyond this are not remembered for quality-transition telemetry.
constexpr auto kPipelineAgeLimit = 3s;

int64_t unixNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

uint64_t randomSeed() {
  std::random_device rd;
  uint64_t s = 0;
  while (s == 0) s = (static_cast<uint64_t>(rd()) << 32) | rd();
  return s;
}

}  // namespace

// --- one run ---

SendRun::SendRun(App& app, std::shared_ptr<shareSession> sess, ClientSessionPtr client)
    : app_(app),
      sess_(std::move(sess)),
      client_(std::move(client)),
      gate_(kRefreshInterval),
      seed_(randomSeed()) {}

SendRun::~SendRun() {
  closeH264();
}

Clock::time_point SendRun::now() const {
  return app_.monoNow();
}

void SendRun::closeH264() {
  if (!h264_) return;
  (void)h264_->Close();
  h264_.reset();
  h264W_ = h264H_ = 0;
}

void SendRun::pace(Clock::time_point iterStart, bool h264, Clock::duration interval) {
  auto d = paceRemaining(iterStart, now(), h264, interval);
  // The capture stream learns when the next picture is wanted (on the real clock: its
  // thread runs on it), so it grabs one just before instead of every frame interval.
  app_.capSrc->ExpectCapture(capture::Clock::now() + std::max(d, Clock::duration::zero()));
  if (d <= Clock::duration::zero()) return;
  if (app_.pacingSleep) {
    app_.pacingSleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

uint64_t SendRun::hashOf(const capture::Frame& f, Clock::duration& took) {
  const Image* key = f.Img ? f.Img.get() : f.Reduced.Img.get();
  if (key == hashedImg_ && f.CapturedAt == hashedAt_) {
    took = Clock::duration::zero();
    return hashedValue_;
  }
  uint64_t h;
  if (f.Hash.Seed == seed_) {
    h = f.Hash.Value;  // hashed by the source as it made the picture
    took = std::chrono::duration_cast<Clock::duration>(f.Hash.Took);
  } else {
    auto t0 = now();
    h = hashImage(*f.Img, seed_);
    took = now() - t0;
  }
  hashedImg_ = key;
  hashedAt_ = f.CapturedAt;
  hashedValue_ = h;
  return h;
}

void SendRun::run() {
  struct finishGuard {
    shareSession& s;
    ~finishGuard() { s.finish(); }
  } finished{*sess_};
  if (!app_.consent || !app_.consent->epochMatches(sess_->epoch) || sess_->stopped()) return;
  int index;
  {
    std::lock_guard lk(app_.mu);
    index = app_.currentMonitor;
  }
  if (auto st = app_.capSrc->Start(index); !st) {
    logf("Failed to start capture: {}", st.error());
    if (st.error().is(capture::errScreenRecordingPermission())) {
      app_.events->error("error.screenPermission");
    }
    return;
  }
  // On every way out: the H.264 encoder is closed, then the capture stopped, then the
  // session finished (the guards unwind in that order).
  struct stopGuard {
    SendRun& r;
    ~stopGuard() {
      r.closeH264();
      r.app_.capSrc->Stop();
    }
  } stopped{*this};
  app_.tileEnc->RequestKeyframe();
  lastMonitor_ = index;
  app_.capSrc->SetHashSeed(seed_);
  while (iterate() == Step::next) {
  }
  settleMetadata(false);
}

bool SendRun::settleMetadata(bool wait) {
  if (!pendingMeta_ || (!wait && !pendingMeta_->write->Done())) return true;
  auto st = app_.finishMetadata(*client_, *pendingMeta_);
  pendingMeta_.reset();
  if (!st) {
    logf("Failed to send metadata: {}", st.error());
    return false;
  }
  return true;
}

SendRun::Step SendRun::iterate() {
  // The metadata an earlier iteration sent: a failed write ends the run.
  if (!settleMetadata(false)) return Step::end;

  // a. The session's own stop and the consent epoch.
  if (sess_->stopped() || !app_.consent->epochMatches(sess_->epoch)) return Step::end;

  // b. The run's connection session (its own state needs no lock here) and the operator's
  // settings, read at once under the application lock.
  if (!client_ || client_->ended() || !client_->conn) return Step::end;
  const WSConnPtr& conn = client_->conn;
  const ContextPtr& actx = client_->ctx;
  negotiate::Machine* nego = client_->nego.get();
  telemetry::Collector* tele = client_->tele.get();
  std::chrono::system_clock::time_point session;
  int level, monitor;
  {
    std::lock_guard lk(app_.mu);
    session = app_.sessionStart;
    level = app_.qualityLevel;
    monitor = app_.currentMonitor;
  }
  // The WebRTC session and its peer's key-frame wish (kept until an H.264 picture is
  // submitted as a key frame, below).
  rtc_ = app_.webrtcOn ? client_->webrtc() : nullptr;
  const bool keyWish = client_->keyframeWish()->load();

  // c. Loop timing.
  const auto start = now();
  Clock::duration interval{}, jitter = -1ns;
  if (prevStart_) {
    interval = start - *prevStart_;
    if (prevInterval_ > Clock::duration::zero()) {
      jitter = interval > prevInterval_ ? interval - prevInterval_ : prevInterval_ - interval;
    }
    prevInterval_ = interval;
  }
  prevStart_ = start;

  // d. Quality transitions.
  if (prevLevel_ >= 0 && prevLevel_ != level && tele) {
    tele->RecordQualityTransition(prevLevel_, level, lastPipelineAgeMS_);
  }
  prevLevel_ = level;

  // e. Level parameters and the negotiated codec (JPEG until a result exists).
  const qualityParams qp = qualityFor(level);
  CodecMode mode = CodecMode::jpeg;
  if (nego) {
    if (auto r = nego->Confirmed()) {
      if (r->Codec == transport::kCodecH264) mode = CodecMode::h264;
      if (r->Codec == transport::kCodecTileBatch) mode = CodecMode::tile;
    }
  }
  const bool h264 = mode == CodecMode::h264;
  const int div = mode == CodecMode::jpeg ? qp.scaleDiv : 1;
  if (!h264 && h264_) closeH264();

  auto encoderFailed = [&] {
    if (!nego) return;
    if (auto r = nego->OnEncoderInitFail()) app_.finalizeNegotiation(r->Codec, r->Reason);
  };

  // f. Snapshot boost right after operator input.
  const bool boost = app_.inputSnapshot && app_.inputBoostDeadline.load() > unixNs(app_.wallNow());

  // g. Capture.
  auto cap = captureFrame(*app_.capSrc, monitor, div, level, h264, boost, session, [this] {
    return ClockPair{now(), app_.wallNow()};
  });
  if (!cap) {
    if (!cap.error().is(capture::errNoFrameAvailable())) logf("Screenshot error: {}", cap.error());
    pace(start, h264, qp.interval);
    return Step::next;
  }

  // h. Mailbox health, content hash and loop timing. A picture that came without its
  // full-size image can only be told apart by the source's hash made with this run's seed.
  if (!cap->pic.Img && cap->pic.Hash.Seed != seed_) {
    pace(start, h264, qp.interval);
    return Step::next;
  }
  telemetry::recordMailboxMetrics(app_.capSrc.get(), tele);
  Clock::duration hashDur{};
  const uint64_t hash = hashOf(cap->pic, hashDur);
  if (tele) tele->RecordLoopSample(interval, jitter, hashDur);

  // i. Identity and the skip gate; an operator's tile reset forces a tile batch through.
  const transport::FrameID id{
      hash, monitor, div, h264 ? 0 : qp.jpegQuality, cap->meta.ScreenW, cap->meta.ScreenH};
  // A freshly connected WebRTC peer needs a picture even of a still screen: its key frame,
  // and one unit after it, since some receivers (aiortc's jitter buffer) complete a picture
  // only when the next one begins.
  if (h264 && (keyWish || rtcFollowUp_)) gate_.Invalidate();
  bool submit = gate_.ShouldSend(id, now());
  const bool tileReset = app_.tileResetSubmit.exchange(false);
  if (mode == CodecMode::tile && tileReset) submit = true;

  // j. The encoder of this iteration.
  encoder::Encoder* enc = nullptr;
  if (h264) {
    const int sw = static_cast<int>(cap->meta.SendW), sh = static_cast<int>(cap->meta.SendH);
    if (submit && h264_ && (h264W_ != sw || h264H_ != sh)) closeH264();
    if (submit && !h264_) {
      auto made = app_.newH264 ? app_.newH264(sw, sh, kH264BitRate)
                               : Result<std::unique_ptr<encoder::Encoder>>(
                                     fail("h264: no H.264 encoder in this build"));
      if (!made) {
        logf("H.264 encoder init failed: {}", made.error());
        encoderFailed();
        pace(start, true, qp.interval);
        return Step::next;
      }
      h264_ = std::move(*made);
      h264W_ = sw;
      h264H_ = sh;
    }
    enc = h264_.get();
  } else if (mode == CodecMode::tile) {
    enc = app_.tileEnc.get();
  } else {
    enc = app_.jpegEnc.get();
  }

  // k. Scale and describe the picture.
  std::optional<encoder::FrameInput> in;
  if (submit && enc) {
    auto t0 = now();
    auto img = scaleFrame(cap->pic, static_cast<int>(cap->meta.SendW),
                          static_cast<int>(cap->meta.SendH), scratch_);
    Clock::duration scaleDur = now() - t0;
    if (img == cap->pic.Reduced.Img) {
      scaleDur = std::chrono::duration_cast<Clock::duration>(cap->pic.Reduced.Took);
    }
    if (mode == CodecMode::tile) {
      if (monitor != lastMonitor_) app_.tileEnc->RequestKeyframe();
      app_.tileEnc->SetQuality(qp.jpegQuality);
    } else if (mode == CodecMode::jpeg) {
      app_.jpegEnc->SetQuality(qp.jpegQuality);
    }
    encoder::FrameInput fi;
    fi.Img = std::move(img);
    fi.CaptureSeq = captureSeq_++;
    fi.CapturedAt = cap->pic.CapturedAt;
    fi.ScaleDur = scaleDur;
    fi.FrameID = id;
    fi.PTSMS = cap->ptsMS;
    fi.Meta = cap->meta;
    const bool wishTaken = h264 && client_->keyframeWish()->exchange(false);
    rtcFollowUp_ = wishTaken;
    fi.ForceKey = h264 && (monitor != lastMonitor_ || wishTaken);
    fi.submitAt = now();
    in = std::move(fi);
  }

  // l. Encode (or, when skipping, collect what an asynchronous encoder still holds).
  std::vector<encoder::EncodedAU> units;
  if (enc) {
    auto res = produceAUs(*actx, *enc, in ? &*in : nullptr);
    in.reset();  // the scaled picture is free for the next iteration
    if (!res) {
      // A drain cut short by the connection's end is no failure of the encoder.
      if (actx->done()) return Step::end;
      if (h264) {
        logf("H.264 produce error: {}", res.error());
        encoderFailed();
        closeH264();
      } else if (mode == CodecMode::tile) {
        logf("TileBatch produce error: {}", res.error());
        encoderFailed();
      } else {
        logf("Frame encode error: {}", res.error());
      }
      pace(start, h264, qp.interval);
      return Step::next;
    }
    units = std::move(*res);
  }

  // m, n. Send (or drop) every unit, then trace what was sent.
  auto out = handleUnits(units, mode, submit);
  if (out.end) return Step::end;

  // o, p. Metadata after every iteration that sent something; else count the skip.
  if (out.sent > 0 && out.lastSent) {
    const transport::FrameMeta meta = *out.lastSent;
    client_->setLastMeta(meta);
    int quality;
    {
      std::lock_guard lk(app_.mu);
      quality = app_.qualityLevel;
    }
    // The write is not waited for: its outcome is taken by a later iteration (writes go out
    // in order, so it has ended by the time a later frame has been written).
    if (!settleMetadata(true)) return Step::end;
    auto posted = app_.postMetadata(*client_, meta, quality);
    if (!posted) {
      logf("Failed to send metadata: {}", posted.error());
      return Step::end;
    }
    pendingMeta_ = std::move(*posted);
    logf("Monitor: left={}, top={}, width={}, height={}", meta.OffsetX, meta.OffsetY, meta.ScreenW,
         meta.ScreenH);
    lastMonitor_ = monitor;
  } else if (!submit && out.produced == 0) {
    if (tele) tele->RecordSkip();
    ++skipRun_;
  }

  // q. The clipboard watch (only while control is approved), then the display count.
  pollClipboard(*app_.consent, *app_.clipboard, sess_->ctx, *conn, clip_);
  const int displays = app_.capSrc->NumDisplays();
  bool changed;
  {
    std::lock_guard lk(app_.mu);
    app_.numberOfMonitors = displays;
    changed = displays != app_.previousNumberOfMonitors;
    if (changed) app_.previousNumberOfMonitors = displays;
  }
  if (changed) app_.sendMonitorCount();

  // r. Pace.
  pace(start, h264, qp.interval);
  return Step::next;
}

SendRun::UnitsOutcome SendRun::handleUnits(std::vector<encoder::EncodedAU>& units, CodecMode mode,
                                           bool submit) {
  UnitsOutcome out;
  out.produced = static_cast<int>(units.size());
  sendEvents_.clear();
  telemetry::Collector* tele = client_->tele.get();
  const Clock::duration threshold =
      app_.staleFrameThreshold ? Clock::duration(*app_.staleFrameThreshold) : Clock::duration{};
  auto refresh = [&] {
    if (mode == CodecMode::h264 && h264_) h264_->RequestKeyframe();
    if (mode == CodecMode::tile) app_.tileEnc->RequestKeyframe();
    gate_.Invalidate();
  };

  for (auto& au : units) {
    const auto t = now();
    const size_t len = au.Payload ? au.Payload->size() : 0;
    // A unit is stale when it waited too long in this client. A picture of an unchanged
    // screen is handed out again by the capture and is still current when the loop submits
    // it, so its age counts from the later of capture and submission: otherwise the refresh
    // of a still screen, 3 s after its last change, would always be dropped.
    const auto current =
        au.CapturedAt == Clock::time_point{} ? au.CapturedAt : std::max(au.CapturedAt, au.submitAt);
    if (isStaleAU(current, t, threshold)) {
      refresh();
      if (stale_.onStale()) {
        if (app_.tracer) app_.tracer->Drop("stale_frame", au.CaptureSeq, static_cast<int64_t>(len));
        logf(
            "stale frame dropped: capture_seq={} age={}ms (further stale drops in this episode "
            "suppressed)",
            au.CaptureSeq,
            std::chrono::duration_cast<std::chrono::milliseconds>(t - current).count());
      }
      ++out.dropped;
      continue;
    }
    if (AUExceedsLimit(len)) {
      logf("AU exceeds limit ({} bytes), skipped", len);
      refresh();
      if (app_.tracer) {
        app_.tracer->Drop("au_exceeds_limit", au.CaptureSeq, static_cast<int64_t>(len));
      }
      ++out.dropped;
      continue;
    }
    // The WebRTC copy goes first; whatever becomes of it, the unit takes its normal route.
    // Its time is the capture time (for a still screen's refresh, the time the picture
    // was submitted), so the RTP clock runs with the screen's.
    if (mode == CodecMode::h264 && rtc_ && au.Payload && !au.Payload->empty()) {
      const auto current = std::max(au.CapturedAt, au.submitAt);
      (void)rtc_->WriteSample(*au.Payload, current);
    }
    const int64_t passedSkip = skipRun_;
    SendCtx sc{au.CapturedAt, au.CaptureSeq, submit, passedSkip, sess_->ctx};
    auto res = app_.sendFrame(*client_, au.Payload, au.Meta.Codec, au.Meta.Keyframe, au.Meta,
                              au.PTSMS, sc);
    if (!res) {
      if (res.error().is(errShareConsentRevoked())) {
        out.end = true;
        break;
      }
      if (res.error().is(errQvideoDropStickyWSS())) {
        if (app_.tracer) {
          app_.tracer->Drop("qvideo_send_failed", au.CaptureSeq, static_cast<int64_t>(len));
        }
        ++out.dropped;
        continue;
      }
      logf("Failed to send screenshot: {}", res.error());
      out.end = true;
      break;
    }
    const auto age = now() - au.CapturedAt;
    if (tele) tele->RecordSendSample(au.ScaleDur, au.EncodeDur, au.Meta.Codec, age, passedSkip);
    telemetry::SendEvent ev;
    ev.CaptureSeq = au.CaptureSeq;
    ev.Codec = au.Meta.Codec;
    ev.Keyframe = au.Meta.Keyframe;
    ev.PayloadBytes = static_cast<int64_t>(len);
    ev.PipelineAge = age;
    ev.Scale = au.ScaleDur;
    ev.Encode = au.EncodeDur;
    ev.Write = *res;
    ev.SkipRun = passedSkip;
    sendEvents_.push_back(ev);
    out.lastSent = au.Meta;
    ++out.sent;
    if (auto suppressed = stale_.onFresh()) {
      logf("stale frame episode ended: {} further stale drops were suppressed", *suppressed);
    }
    skipRun_ = 0;
    if (age > Clock::duration::zero() && age <= kPipelineAgeLimit) {
      lastPipelineAgeMS_ = telemetry::durMS(age);
    }
  }

  if (app_.tracer) {
    for (auto& ev : sendEvents_) {
      ev.ShouldSubmit = submit;
      ev.ProducedCount = out.produced;
      ev.SentCount = out.sent;
      ev.DroppedCount = out.dropped;
      app_.tracer->Send(ev);
    }
  }
  return out;
}

// --- the App's side ---

void App::startCaptureRun() {
  if (closing.load() || !consent || !consent->shareAllowed()) return;
  const uint64_t e = consent->epoch();
  std::shared_ptr<shareSession> sess, prev;
  ClientSessionPtr client;
  {
    std::lock_guard lk(mu);
    if (stopPendingLocked(true) || !session || session->ended()) return;
    if (shareSess && shareSess->isRunning()) {
      if (shareClient_.lock() == session) return;
      // The run of an earlier connection is ending (its session has): the new one starts
      // once it has.
      prev = shareSess;
    }
    client = session;
    sess = newShareSession(client->ctx, e);
    shareSess = sess;
    shareClient_ = client;
  }
  sessionTasks.go("sd-send", [this, sess, prev, client] {
    if (prev) prev->waitDoneUnbounded();
    sendScreenshots(sess, client);
  });
}

void App::sendScreenshots(std::shared_ptr<shareSession> sess, ClientSessionPtr client) {
  SendRun run(*this, std::move(sess), std::move(client));
  run.run();
}

}  // namespace sd
