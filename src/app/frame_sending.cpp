// The App's frame sending: every encoded frame passes the consent gate, takes its
// session's next number and leaves as one binary WebSocket message, or on the relay's
// video lane while the relay route carries video; the screen metadata
// goes beside the frames and is repeated about once a second on the session's runner.

#include <chrono>

#include "app/app.h"
#include "base/log.h"
#include "base/log_format.h"
#include "protocol/message.h"
#include "screen/frame_sender.h"

namespace sd {

namespace {

using namespace std::chrono_literals;

int64_t unixNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

constexpr auto kMetaTick = 1s;
constexpr auto kMetaTickSlack = 50ms;
constexpr auto kStatsEvery = 30s;

}  // namespace

ContextPtr App::writeCtx(const ClientSession& s, const SendCtx& sc) {
  // A frame write has no deadline of its own: it ends when written, failed or cancelled.
  return sc.shareCtx ? sc.shareCtx : s.ctx;
}

Result<Clock::duration> App::sendFrame(ClientSession& s, const transport::Bytes& payload,
                                       uint8_t codec, bool keyframe,
                                       const transport::FrameMeta& meta, uint64_t ptsMS,
                                       const SendCtx& sc) {
  ConsentBracket inFlight = consent ? consent->beginSend() : ConsentBracket{};
  if (!inFlight) return fail(errShareConsentRevoked());

  const uint16_t seq = s.takeSeq();
  telemetry::Collector* t = s.tele.get();
  const WSConnPtr& c = s.conn;
  // The route is decided once per frame: the relay's video lane while the relay session
  // carries video, else the WebSocket.
  const std::shared_ptr<RelayRoute> relay = s.relay();
  const RelayRoute::FrameRoute route = relay ? relay->frameRoute() : RelayRoute::FrameRoute{};

  transport::Frame f;
  f.Header = transport::EncodeHeader(seq, codec, keyframe);
  f.Payload = payload;
  f.PTSMS = ptsMS;
  f.Meta = meta;
  f.Meta.Codec = codec;
  f.Meta.Keyframe = keyframe;
  const size_t len = f.payloadSize();

  auto start = monoNow();
  const std::vector<uint8_t> wire = f.WireBytes();
  if (route.qvideo) {
    if (auto st = relay->writeFrameQVideo(route.sess, wire, ptsMS); !st) {
      logf("qvideo 実データ送出失敗（frame drop・seq={}, {}B）: {}", seq, len, st.error());
      return fail(errQvideoDropStickyWSS());
    }
  } else {
    if (!c) return fail(Error::wrap("failed to send frame", Error("no connection")));
    ContextPtr wctx = writeCtx(s, sc);
    auto st = c->Write(wctx, MessageKind::binary,
                       std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
    if (!st) return fail(Error::wrap("failed to send frame", st.error()));
  }
  auto doneAt = monoNow();
  auto took = doneAt - start;
  if (took > kFrameWriteStall) {
    logf(
        "stall: フレーム送信に {} 秒かかりました（{} "
        "バイト）＝相手が読めていません（配送路の背圧）",
        fixed(std::chrono::duration<double>(took).count(), 1), len);
  }

  if (t) {
    t->RecordFrame(static_cast<int64_t>(len + transport::kHeaderSize), meta.QualityLevel, codec,
                   keyframe, took);
  }
  // Operation to send: the first frame captured at or after the operator's input answers
  // it. The mark is cleared only if no newer input replaced it meanwhile.
  if (int64_t in = lastInputAt.load(); in != 0) {
    auto wall = wallNow();
    int64_t nowNs = unixNs(wall);
    int64_t capNs =
        nowNs -
        std::chrono::duration_cast<std::chrono::nanoseconds>(monoNow() - sc.capturedAt).count();
    if (sc.capturedAt == Clock::time_point{}) capNs = 0;
    auto s = operationSample(in, capNs, nowNs, kOperationSampleWindow);
    if (s.valid && lastInputAt.compare_exchange_strong(in, 0)) {
      if (s.accepted && t) t->RecordOperationToSend(s.d);
      if (tracer) {
        tracer->Operation(s.d, std::chrono::nanoseconds(capNs - in),
                          std::chrono::nanoseconds(nowNs - capNs), sc.captureSeq,
                          static_cast<int64_t>(len), sc.skipRun, sc.shouldSubmit, s.accepted);
      }
    }
  }

  if (frameSink) frameSink->OnFrame(f);
  if (route.qvideo) {
    relay->noteQVideoPrimaryFrame(route.sess);
  } else if (relay) {
    relay->maybeTeeQVideo(wire, ptsMS);
  }
  return took;
}

Result<MetadataWrite> App::postMetadata(ClientSession& s, const transport::FrameMeta& meta,
                                        int quality) {
  MetadataWrite w;
  w.built = Clock::now();
  const auto builtMono = monoNow();
  std::string text;
  try {
    text = encodeJSON(screenMetadataMessage(meta, unixMs(wallNow()), quality));
  } catch (const std::exception& e) {
    return fail(Error::wrap("failed to marshal metadata", Error(e.what())));
  }
  if (!s.conn) return fail(Error::wrap("failed to send metadata", Error("no connection")));
  w.handedAt = Clock::now();
  w.write = s.conn->Post(s.ctx, MessageKind::text, std::move(text));
  if (w.write->Done()) {
    if (auto st = w.write->Wait(); !st) {
      return fail(Error::wrap("failed to send metadata", st.error()));
    }
  }
  // A write that fails later ends whoever posted it, so the time is kept at once: the
  // periodic task, reading it meanwhile, must not repeat a message that is on its way.
  s.setMetaSent(builtMono);
  return w;
}

Status App::finishMetadata(ClientSession& s, MetadataWrite& w) {
  if (auto st = w.write->Wait(); !st) {
    return fail(Error::wrap("failed to send metadata", st.error()));
  }
  if (auto* t = s.tele.get()) {
    const auto end = w.write->EndedAt();
    t->RecordMeta(end - w.built, end - w.handedAt);
  }
  return {};
}

Status App::sendMetadata(ClientSession& s, const transport::FrameMeta& meta, int quality) {
  auto w = postMetadata(s, meta, quality);
  if (!w) return fail(w.error());
  return finishMetadata(s, *w);
}

void App::startMetadataTask(TaskRunner& r, const ClientSessionPtr& s) {
  // Every second the last frame's metadata again (unless a frame carried it lately), and
  // every 30 s the frame counts in the log, until the connection ends or is replaced.
  auto tick = [this, statsAt = Clock::time_point{}](ClientSession& live) mutable {
    int quality;
    {
      std::lock_guard lk(mu);
      if (session.get() != &live) return false;
      quality = qualityLevel;
    }
    const auto rec = live.meta();
    telemetry::Collector* t = live.tele.get();
    auto now = monoNow();
    if (t && (statsAt == Clock::time_point{} || now - statsAt >= kStatsEvery)) {
      auto [sent, skipped] = t->FrameCounts();
      logf("Frame stats: sent={} skipped={}", sent, skipped);
      statsAt = now;
    }
    // The tick itself wakes a little late or early; a message due within kMetaTickSlack
    // counts as due, so that a still screen gets one a second rather than every other second.
    if (rec.last &&
        (rec.sentAt == Clock::time_point{} || now - rec.sentAt >= kMetaTick - kMetaTickSlack)) {
      if (auto st = sendMetadata(live, *rec.last, quality); !st) {
        logf("Failed to send periodic metadata: {}", st.error());
        return false;
      }
    }
    return true;
  };
  repeatWhileLive(r, s, Clock::now() + kMetaTick, kMetaTick, std::move(tick));
}

}  // namespace sd
