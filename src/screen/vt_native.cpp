#include "screen/vt_native.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <new>
#include <span>

#include "base/log.h"
#include "screen/h264_bytes.h"

namespace sd::encoder {
namespace {

constexpr AVRational kTimeBase{1, 30};

void setFailure(int* status, std::string* why, int code, std::string text) {
  if (status) *status = code;
  if (why) *why = std::move(text) + ": " + avErrorText(code);
}

// The settings both encoders share: Main profile, no B-frames, 30 pictures a second, the
// bit rate as average, maximum and buffer, parameter sets out of band, BT.601 limited range.
void configure(AVCodecContext* c, int w, int h, int bitRate, const H264Options& opts) {
  c->width = w;
  c->height = h;
  c->time_base = kTimeBase;
  c->framerate = AVRational{30, 1};
  c->gop_size = opts.keyInterval;
  c->max_b_frames = 0;
  c->bit_rate = bitRate;
  c->rc_max_rate = bitRate;
  c->rc_buffer_size = bitRate;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  c->profile = FF_PROFILE_H264_MAIN;
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
}

// The parameter sets of the session's global header, as Annex B.
void takeParameterSets(vtState& s) {
  std::span<const uint8_t> extra(s.ctx->extradata, static_cast<size_t>(s.ctx->extradata_size));
  std::vector<uint8_t> avcc;
  const bool annexB = extra.size() >= 3 && extra[0] == 0 && extra[1] == 0 &&
                      (extra[2] == 1 || (extra[2] == 0 && extra.size() >= 4 && extra[3] == 1));
  if (annexB) {
    annexBToAvcc(extra, avcc);
    extra = avcc;
  }
  s.seqBuf = avccToAnnexB(extra, 4);
}

// The reused picture that converted pictures are written to, BT.601 limited range.
bool allocPicture(vtState& s, AVPixelFormat format, int* status, std::string* why) {
  s.frame = av_frame_alloc();
  if (!s.frame) {
    setFailure(status, why, AVERROR(ENOMEM), "encoder picture");
    return false;
  }
  s.frame->format = format;
  s.frame->width = s.width;
  s.frame->height = s.height;
  s.frame->color_range = AVCOL_RANGE_MPEG;
  s.frame->colorspace = AVCOL_SPC_SMPTE170M;
  if (int r = av_frame_get_buffer(s.frame, 0); r < 0) {
    setFailure(status, why, r, "encoder picture");
    return false;
  }
  return true;
}

bool openX264(vtState& s, int w, int h, int bitRate, const H264Options& opts, int* status,
              std::string* why) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    setFailure(status, why, AVERROR_ENCODER_NOT_FOUND, "libx264 is not available");
    return false;
  }
  s.ctx = avcodec_alloc_context3(codec);
  if (!s.ctx) {
    setFailure(status, why, AVERROR(ENOMEM), "libx264");
    return false;
  }
  configure(s.ctx, w, h, bitRate, opts);
  s.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  s.ctx->thread_count = opts.threads;
  void* p = s.ctx->priv_data;
  av_opt_set(p, "preset", "ultrafast", 0);
  av_opt_set(p, "tune", "zerolatency", 0);
  av_opt_set(p, "profile", "main", 0);
  // The ultrafast preset turns CABAC off, which Main profile then silently drops to CAVLC.
  av_opt_set(p, "coder", "cabac", 0);
  av_opt_set(p, "forced-idr", "1", 0);
  // Four-byte lengths instead of start codes, parameter sets only in the global header.
  av_opt_set(p, "x264-params", "annexb=0", 0);
  if (int r = avcodec_open2(s.ctx, codec, nullptr); r < 0) {
    setFailure(status, why, r, "libx264 does not open");
    return false;
  }
  return allocPicture(s, AV_PIX_FMT_YUV420P, status, why);
}

bool openVaapi(vtState& s, int w, int h, int bitRate, const H264Options& opts, int* status,
               std::string* why) {
  const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
  if (!codec) {
    setFailure(status, why, AVERROR_ENCODER_NOT_FOUND, "h264_vaapi is not available");
    return false;
  }
  const char* dev = opts.vaapiDevice.empty() ? nullptr : opts.vaapiDevice.c_str();
  if (int r = av_hwdevice_ctx_create(&s.device, AV_HWDEVICE_TYPE_VAAPI, dev, nullptr, 0); r < 0) {
    setFailure(status, why, r, "no VA-API device");
    return false;
  }
  AVBufferRef* frames = av_hwframe_ctx_alloc(s.device);
  if (!frames) {
    setFailure(status, why, AVERROR(ENOMEM), "VA-API surfaces");
    return false;
  }
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  fc->format = AV_PIX_FMT_VAAPI;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = w;
  fc->height = h;
  fc->initial_pool_size = 4;
  if (int r = av_hwframe_ctx_init(frames); r < 0) {
    av_buffer_unref(&frames);
    setFailure(status, why, r, "VA-API surfaces");
    return false;
  }
  s.ctx = avcodec_alloc_context3(codec);
  if (!s.ctx) {
    av_buffer_unref(&frames);
    setFailure(status, why, AVERROR(ENOMEM), "h264_vaapi");
    return false;
  }
  configure(s.ctx, w, h, bitRate, opts);
  s.ctx->pix_fmt = AV_PIX_FMT_VAAPI;
  s.ctx->hw_frames_ctx = frames;  // the context takes this reference
  void* p = s.ctx->priv_data;
  av_opt_set_int(p, "async_depth", 1, 0);
  av_opt_set(p, "coder", "cabac", 0);
  av_opt_set(p, "rc_mode", "CBR", 0);
  if (int r = avcodec_open2(s.ctx, codec, nullptr); r < 0) {
    setFailure(status, why, r, "h264_vaapi does not open");
    return false;
  }
  s.hwFrame = av_frame_alloc();
  if (!s.hwFrame) {
    setFailure(status, why, AVERROR(ENOMEM), "h264_vaapi");
    return false;
  }
  return allocPicture(s, AV_PIX_FMT_NV12, status, why);
}

// What the encoder finished goes into the ring, the oldest dropped when it is full.
void onOutput(vtState& s, const AVPacket& pkt) {
  std::span<const uint8_t> data(pkt.data, static_cast<size_t>(pkt.size));
  if (s.kind == H264Kind::vaapi) {
    s.scratch.clear();
    annexBToAvcc(data, s.scratch);
    data = s.scratch;
  }
  std::lock_guard lk(s.ringMu);
  if (s.ringCount == kRingSize) {
    s.ringHead = (s.ringHead + 1) % kRingSize;
    --s.ringCount;
    ++s.ringDropped;
  }
  vtRingEntry& e = s.ring[(s.ringHead + s.ringCount) % kRingSize];
  try {
    if (e.buf.size() < data.size()) e.buf = std::vector<uint8_t>(data.size());
  } catch (const std::bad_alloc&) {
    s.cbStatus = AVERROR(ENOMEM);
    return;
  }
  if (!data.empty()) std::memcpy(e.buf.data(), data.data(), data.size());
  e.len = data.size();
  e.isKeyframe = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
  e.lengthSize = 4;
  e.pts = pkt.pts;
  ++s.ringCount;
}

void collect(vtState& s) {
  for (;;) {
    int r = avcodec_receive_packet(s.ctx, s.pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) {
      std::lock_guard lk(s.ringMu);
      s.cbStatus = r;
      return;
    }
    onOutput(s, *s.pkt);
    av_packet_unref(s.pkt);
  }
}

// The probe's test: one picture in, one unit out.
bool encodesOne(vtState& s, std::string* why) {
  std::vector<uint8_t> grey(static_cast<size_t>(s.width) * s.height * 4, 0x80);
  if (int r = vt_submit(&s, grey.data(), s.width * 4, true); r < 0) {
    if (why) *why = "encoding fails: " + avErrorText(r);
    return false;
  }
  avcodec_send_frame(s.ctx, nullptr);  // the probe's session ends here: flush it
  collect(s);
  std::lock_guard lk(s.ringMu);
  if (s.ringCount == 0 && why) *why = "encoding gives no unit";
  return s.ringCount > 0;
}

}  // namespace

const char* h264KindName(H264Kind k) {
  return k == H264Kind::vaapi ? "h264_vaapi" : "libx264";
}

std::string avErrorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return "libavcodec error " + std::to_string(code) + " (" + buf + ")";
}

vtState::~vtState() {
  avcodec_free_context(&ctx);
  av_frame_free(&frame);
  av_frame_free(&hwFrame);
  av_packet_free(&pkt);
  av_buffer_unref(&device);
}

vtStatePtr vt_create_kind(H264Kind kind, int w, int h, int bitRate, int* status,
                          const H264Options& opts, std::string* why) {
  if (status) *status = 0;
  vtStatePtr s;
  try {
    s = std::make_unique<vtState>();
  } catch (const std::bad_alloc&) {
    if (status) *status = -1;
    return nullptr;
  }
  s->kind = kind;
  s->width = w;
  s->height = h;
  s->lengthSize = 4;
  s->pkt = av_packet_alloc();
  if (!s->pkt) {
    setFailure(status, why, AVERROR(ENOMEM), h264KindName(kind));
    return nullptr;
  }
  bool ok = kind == H264Kind::vaapi ? openVaapi(*s, w, h, bitRate, opts, status, why)
                                    : openX264(*s, w, h, bitRate, opts, status, why);
  if (!ok) return nullptr;
  takeParameterSets(*s);
  return s;
}

vtStatePtr vt_create(int w, int h, int bitRate, int* status, const H264Options& opts,
                     std::string* why) {
  const H264Probe& probe = h264Probe();
  if (opts.tryVaapi && probe.available && probe.kind == H264Kind::vaapi) {
    if (auto s = vt_create_kind(H264Kind::vaapi, w, h, bitRate, status, opts, why)) return s;
  }
  return vt_create_kind(H264Kind::x264, w, h, bitRate, status, opts, why);
}

int vt_submit(vtState* s, const uint8_t* rgba, int stride, bool force, int64_t* pts) {
  if (int r = av_frame_make_writable(s->frame); r < 0) return r;
  if (s->kind == H264Kind::vaapi) {
    uint8_t* planes[2] = {s->frame->data[0], s->frame->data[1]};
    int strides[2] = {s->frame->linesize[0], s->frame->linesize[1]};
    vt_rgba_to_nv12(rgba, stride, s->width, s->height, planes, strides);
  } else {
    uint8_t* planes[3] = {s->frame->data[0], s->frame->data[1], s->frame->data[2]};
    int strides[3] = {s->frame->linesize[0], s->frame->linesize[1], s->frame->linesize[2]};
    vt_rgba_to_i420(rgba, stride, s->width, s->height, planes, strides);
  }
  AVFrame* in = s->frame;
  if (s->kind == H264Kind::vaapi) {
    av_frame_unref(s->hwFrame);
    if (int r = av_hwframe_get_buffer(s->ctx->hw_frames_ctx, s->hwFrame, 0); r < 0) return r;
    if (int r = av_hwframe_transfer_data(s->hwFrame, s->frame, 0); r < 0) return r;
    in = s->hwFrame;
  }
  in->pts = s->frameIndex;
  in->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int r = avcodec_send_frame(s->ctx, in);
  // The frame is reused: a forced type left on it would make every picture a key frame.
  in->pict_type = AV_PICTURE_TYPE_NONE;
  if (r < 0) return r;
  if (pts) *pts = s->frameIndex;
  ++s->frameIndex;
  collect(*s);
  return 0;
}

int vt_drain(vtState* s) {
  std::lock_guard lk(s->ringMu);
  int result = s->cbStatus;
  s->cbStatus = 0;
  if (s->ringCount == 0) {
    s->outLen = 0;
    s->isKeyframe = false;
    return result;
  }
  vtRingEntry& e = s->ring[s->ringHead];
  s->ringHead = (s->ringHead + 1) % kRingSize;
  --s->ringCount;
  try {
    if (s->outBuf.size() < e.len) s->outBuf = std::vector<uint8_t>(e.len);
    if (e.isKeyframe && s->dseqBuf.size() < s->seqBuf.size())
      s->dseqBuf = std::vector<uint8_t>(s->seqBuf.size());
  } catch (const std::bad_alloc&) {
    s->outLen = 0;
    s->isKeyframe = false;
    return -1;
  }
  if (e.len) std::memcpy(s->outBuf.data(), e.buf.data(), e.len);
  s->outLen = e.len;
  s->isKeyframe = e.isKeyframe;
  s->lengthSize = e.lengthSize;
  s->outPts = e.pts;
  s->dseqLen = 0;
  if (e.isKeyframe && !s->seqBuf.empty()) {
    std::memcpy(s->dseqBuf.data(), s->seqBuf.data(), s->seqBuf.size());
    s->dseqLen = s->seqBuf.size();
  }
  return result;
}

void vt_set_bitrate(vtState* s, int bitRate) {
  // libx264 takes a changed rate at its next picture.
  s->ctx->bit_rate = bitRate;
  s->ctx->rc_max_rate = bitRate;
  s->ctx->rc_buffer_size = bitRate;
}

void vt_close(vtStatePtr& s) {
  s.reset();
}

void vt_rgba_to_i420(const uint8_t* rgba, int stride, int w, int h, uint8_t* const planes[3],
                     const int strides[3]) {
  libyuv::ABGRToI420(rgba, stride, planes[0], strides[0], planes[1], strides[1], planes[2],
                     strides[2], w, h);
}

void vt_rgba_to_nv12(const uint8_t* rgba, int stride, int w, int h, uint8_t* const planes[2],
                     const int strides[2]) {
  libyuv::ABGRToNV12(rgba, stride, planes[0], strides[0], planes[1], strides[1], w, h);
}

const H264Probe& h264Probe() {
  static const H264Probe probe = [] {
    // Errors are reported by the callers with their codes; the library stays quiet.
    av_log_set_level(AV_LOG_QUIET);
    H264Probe p;
    int status = 0;
    std::string why;
    if (auto s = vt_create_kind(H264Kind::vaapi, 64, 64, 1'000'000, &status, {}, &why);
        s && encodesOne(*s, &why)) {
      p.available = true;
      p.kind = H264Kind::vaapi;
      logf("H.264 encoder: {}", h264KindName(p.kind));
      return p;
    }
    p.vaapiWhy = why;
    why.clear();
    if (auto s = vt_create_kind(H264Kind::x264, 64, 64, 1'000'000, &status, {}, &why);
        s && encodesOne(*s, &why)) {
      p.available = true;
      p.kind = H264Kind::x264;
      logf("H.264 encoder: {} (VA-API: {})", h264KindName(p.kind), p.vaapiWhy);
      return p;
    }
    logf("H.264 encoder: none (VA-API: {}; libx264: {})", p.vaapiWhy, why);
    return p;
  }();
  return probe;
}

}  // namespace sd::encoder
