#include "screen/send_loop.h"

#include <algorithm>

#include "base/log.h"

namespace sd {

using namespace std::chrono_literals;

qualityParams qualityFor(int level) {
  switch (level) {
    case 0:
      return {50ms, 50, 1};
    case 1:
      return {100ms, 40, 1};
    case 2:
      return {100ms, 20, 2};
    default:
      return {200ms, 20, 4};
  }
}

std::pair<int, int> cappedH264Size(int w, int h) {
  int longer = std::max(w, h);
  if (longer > 2560) {
    double f = 2560.0 / static_cast<double>(longer);
    int cw = static_cast<int>(static_cast<double>(w) * f) & ~1;
    int ch = static_cast<int>(static_cast<double>(h) * f) & ~1;
    return {std::max(cw, 2), std::max(ch, 2)};
  }
  return {w & ~1, h & ~1};
}

bool isStaleAU(Clock::time_point capturedAt, Clock::time_point now, Clock::duration threshold) {
  return threshold > Clock::duration::zero() && capturedAt != Clock::time_point{} &&
         now - capturedAt > threshold;
}

Clock::duration paceRemaining(Clock::time_point iterStart, Clock::time_point now, bool h264,
                              Clock::duration interval) {
  if (!h264) return interval;
  auto elapsed = now - iterStart;
  if (elapsed <= Clock::duration::zero()) return kH264Slot;
  return elapsed >= kH264Slot ? Clock::duration::zero() : kH264Slot - elapsed;
}

bool staleEpisode::onStale() {
  if (active) {
    ++suppressed;
    return false;
  }
  active = true;
  return true;
}

std::optional<int64_t> staleEpisode::onFresh() {
  if (!active) return std::nullopt;
  int64_t n = suppressed;
  active = false;
  suppressed = 0;
  return n;
}

uint64_t presentationMS(Clock::time_point capturedAt, std::chrono::system_clock::time_point session,
                        const ClockPair& now) {
  auto captureWall = now.wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    now.mono - capturedAt);
  auto d = captureWall - session;
  if (d < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Result<capture::Frame> acquireFrame(capture::Source& src, int index, bool boost) {
  if (boost) {
    if (auto f = src.CaptureSnapshot(index)) return f;
  }
  return src.Capture(index);
}

Result<CapturedPicture> captureFrame(capture::Source& src, int index, int scaleDiv, int level,
                                     bool h264, bool boost,
                                     std::chrono::system_clock::time_point session,
                                     const std::function<ClockPair()>& now) {
  auto b = src.DisplayBounds(index);
  if (!b) return fail(Error::wrap("failed to get display bounds", b.error()));
  const int dw = b->Dx(), dh = b->Dy();
  int reqW = dw, reqH = dh;
  if (h264) {
    // A source that cannot scale sends the display's size. So does a display too narrow or
    // too low to encode: its pictures keep coming, and the encoder refuses their size, so
    // the stream falls back instead of waiting for pictures no source can make.
    auto [capW, capH] = cappedH264Size(dw, dh);
    if (capW < 2 || capH < 2) {
      src.SetOutputSize(0, 0);
    } else if (src.SetOutputSize(capW, capH)) {
      reqW = capW;
      reqH = capH;
    }
  } else {
    src.SetOutputSize(0, 0);
  }
  int sendW = reqW, sendH = reqH;
  if (!h264 && scaleDiv > 1) {
    sendW = dw / scaleDiv;
    sendH = dh / scaleDiv;
  }
  const bool scaled = sendW != reqW || sendH != reqH;
  src.SetReducedSize(scaled ? sendW : 0, scaled ? sendH : 0);
  auto f = acquireFrame(src, index, boost);
  if (!f) return fail(f.error());
  // A picture without its full-size image is of use only with a copy of the send size.
  if (f->Img ? f->Img->W != reqW || f->Img->H != reqH
             : !f->Reduced.Img || f->Reduced.Img->W != sendW || f->Reduced.Img->H != sendH) {
    return fail(capture::errNoFrameAvailable());
  }
  CapturedPicture out;
  out.meta.MonitorIndex = index;
  out.meta.ScreenW = dw;
  out.meta.ScreenH = dh;
  out.meta.SendW = sendW;
  out.meta.SendH = sendH;
  out.meta.OffsetX = b->MinX;
  out.meta.OffsetY = b->MinY;
  out.meta.QualityLevel = level;
  out.ptsMS = presentationMS(f->CapturedAt, session, now());
  out.pic = std::move(*f);
  return out;
}

std::shared_ptr<const Image> scaleFrame(const capture::Frame& f, int w, int h,
                                        std::shared_ptr<Image>& scratch) {
  const auto& pic = f.Img;
  if (pic && pic->W == w && pic->H == h) return pic;
  const auto& reduced = f.Reduced.Img;
  if (reduced && reduced->W == w && reduced->H == h) return reduced;
  if (!pic) return nullptr;
  // The previous scaled picture is reused unless an encoder still holds it.
  if (!scratch || scratch.use_count() > 1) scratch = std::make_shared<Image>();
  scaleImage(*pic, *scratch, w, h);
  return scratch;
}

Result<std::vector<encoder::EncodedAU>> pumpFrame(const Context& ctx, encoder::AsyncEncoder& enc,
                                                  const encoder::FrameInput* in) {
  if (in) {
    if (auto st = enc.Submit(*in); !st) return fail(Error::wrap("submit frame", st.error()));
  }
  auto units = enc.Drain(ctx);
  if (!units) return fail(Error::wrap("drain encoder", units.error()));
  return units;
}

Result<std::vector<encoder::EncodedAU>> produceAUs(const Context& ctx, encoder::Encoder& enc,
                                                   const encoder::FrameInput* in) {
  if (auto* async = enc.async()) return pumpFrame(ctx, *async, in);
  std::vector<encoder::EncodedAU> out;
  if (!in || !in->Img) return out;
  auto t0 = Clock::now();
  auto res = enc.Encode(*in->Img);
  auto took = Clock::now() - t0;
  if (!res) return fail(Error::wrap("encode frame", res.error()));
  if (!res->payload || res->payload->empty()) return out;
  encoder::EncodedAU au;
  au.Payload = std::move(res->payload);
  au.Keyframe = res->keyframe;
  au.PTSMS = in->PTSMS;
  au.CapturedAt = in->CapturedAt;
  au.ScaleDur = in->ScaleDur;
  au.EncodeDur = took;
  au.CaptureSeq = in->CaptureSeq;
  au.FrameID = in->FrameID;
  au.Meta = in->Meta;
  au.Meta.Codec = enc.Codec();
  au.Meta.Keyframe = au.Keyframe;
  au.submitAt = t0;
  out.push_back(std::move(au));
  return out;
}

}  // namespace sd
