#include "screen/vt_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "screen/h264_bytes.h"

namespace sd::encoder {

namespace {

constexpr const char* kClosed = "vt encoder is closed";

}  // namespace

vtEncoder::vtEncoder(vtStatePtr enc, int width, int height)
    : enc_(std::move(enc)), width_(width), height_(height) {}

vtEncoder::~vtEncoder() {
  (void)Close();
}

Status vtEncoder::rgbaSource(const Image& img) const {
  if (img.W != width_ || img.H != height_) {
    return fail(fmt::format("frame size {}x{} does not match encoder size {}x{}", img.W, img.H,
                            width_, height_));
  }
  return {};
}

Status vtEncoder::submitLocked(const Image& img, bool force, int64_t* pts) {
  if (!enc_) return fail(kClosed);
  if (int r = vt_submit(enc_.get(), img.Pix.data(), img.Stride, force || forceKF_, pts); r != 0) {
    // The wish for a key frame stays until a picture carrying it is in.
    return fail("failed to submit h264 frame: " + avErrorText(r));
  }
  forceKF_ = false;
  return {};
}

Status vtEncoder::Submit(const FrameInput& in) {
  if (!in.Img) return fail("h264: no picture");
  if (auto st = rgbaSource(*in.Img); !st) return st;
  std::lock_guard lk(mu_);
  frameMeta m = frameMeta::from(in);
  m.submitAt = Clock::now();
  int64_t pts = 0;
  if (auto st = submitLocked(*in.Img, in.ForceKey, &pts); !st) return st;
  fifo_.push(m);
  fifoPts_.push_back(pts);
  return {};
}

Result<std::optional<vtEncoder::unit>> vtEncoder::drainOne() {
  vtState* s = enc_.get();
  if (int r = vt_drain(s); r != 0) return fail("failed to encode h264: " + avErrorText(r));
  if (s->outLen == 0) return std::optional<unit>{};
  unit u;
  u.keyframe = s->isKeyframe;
  u.pts = s->outPts;
  avccToAnnexB(std::span<const uint8_t>(s->outBuf.data(), s->outLen), s->lengthSize, u.bytes);
  if (u.bytes.empty()) {
    return fail(fmt::format(
        "failed to encode h264: drained AU produced empty Annex-B (avcc={} bytes, lengthSize={})",
        s->outLen, s->lengthSize));
  }
  if (u.keyframe) {
    auto withSets = prependParameterSets(std::move(u.bytes),
                                         std::span<const uint8_t>(s->dseqBuf.data(), s->dseqLen));
    if (!withSets) return fail("failed to encode h264: missing SPS/PPS for keyframe");
    u.bytes = std::move(*withSets);
  }
  return std::optional<unit>(std::move(u));
}

Result<std::vector<EncodedAU>> vtEncoder::Drain(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (!enc_) return fail(kClosed);
  std::vector<EncodedAU> out;
  for (;;) {
    if (ctx.done()) {
      // Units already taken are handed out; with none, the context's own error.
      if (!out.empty()) return out;
      return fail(ctx.err().value_or(Error("context done")));
    }
    auto next = drainOne();
    if (!next) return fail(next.error());
    if (!*next) return out;
    unit& u = **next;

    // Metadata of pictures whose units were lost goes with them.
    EncodedAU au;
    while (!fifoPts_.empty() && fifoPts_.front() < u.pts) {
      (void)fifo_.attach(au);
      fifoPts_.pop_front();
    }
    if (!fifoPts_.empty() && fifoPts_.front() != u.pts) {
      return fail(fmt::format("h264: unit of time {} has no picture", u.pts));
    }
    if (auto st = fifo_.attach(au); !st) return fail(st.error());
    fifoPts_.pop_front();

    // A lost unit breaks the chain of references: ask for a key frame and send nothing
    // until it comes. A key frame right after the gap already mends it.
    if (u.pts > nextPts_ && !u.keyframe) {
      awaitKey_ = true;
      forceKF_ = true;
    }
    nextPts_ = u.pts + 1;
    if (awaitKey_ && !u.keyframe) continue;
    awaitKey_ = false;

    au.Payload = std::make_shared<const std::vector<uint8_t>>(std::move(u.bytes));
    au.Keyframe = u.keyframe;
    au.Meta.Codec = 1;
    au.Meta.Keyframe = u.keyframe;
    au.EncodeDur = Clock::now() - au.submitAt;
    out.push_back(std::move(au));
  }
}

Result<Encoded> vtEncoder::Encode(const Image& img) {
  if (auto st = rgbaSource(img); !st) return fail(st.error());
  std::lock_guard lk(mu_);
  int64_t pts = 0;
  if (auto st = submitLocked(img, false, &pts); !st) return fail(st.error());
  auto next = drainOne();
  if (!next) return fail(next.error());
  Encoded e;
  // This picture's time is used up, so a later Drain does not take it for a lost unit.
  nextPts_ = std::max(nextPts_, pts + 1);
  if (*next) {
    e.keyframe = (*next)->keyframe;
    e.payload = std::make_shared<const std::vector<uint8_t>>(std::move((*next)->bytes));
  }
  return e;
}

void vtEncoder::RequestKeyframe() {
  std::lock_guard lk(mu_);
  forceKF_ = true;
}

void vtEncoder::SetBitrate(int bitsPerSecond) {
  std::lock_guard lk(mu_);
  if (enc_) vt_set_bitrate(enc_.get(), bitsPerSecond);
}

Status vtEncoder::Close() {
  std::lock_guard lk(mu_);
  if (enc_) vt_close(enc_);
  fifo_.reset();
  fifoPts_.clear();
  return {};
}

bool vtEncoder::keyframePending() {
  std::lock_guard lk(mu_);
  return forceKF_;
}

uint64_t vtEncoder::ringDropped() {
  std::lock_guard lk(mu_);
  if (!enc_) return 0;
  std::lock_guard rlk(enc_->ringMu);
  return enc_->ringDropped;
}

Result<std::unique_ptr<Encoder>> newVTEncoder(int w, int h, int bitRate, const H264Options& opts) {
  const int ew = w & ~1, eh = h & ~1;
  if (w < 2 || h < 2) return fail(fmt::format("invalid encoder size {}x{}", ew, eh));
  if (bitRate <= 0) bitRate = 3'000'000;
  int status = 0;
  std::string why;
  vtStatePtr s = vt_create(ew, eh, bitRate, &status, opts, &why);
  if (!s) {
    return fail("failed to create H.264 encoder session: " +
                (why.empty() ? avErrorText(status) : why));
  }
  return std::unique_ptr<Encoder>(std::make_unique<vtEncoder>(std::move(s), ew, eh));
}

}  // namespace sd::encoder
