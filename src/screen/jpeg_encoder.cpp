/*
 * Compresses RGBA pictures with TurboJPEG, either as bare JPEG bytes or as one full-canvas tile
 * behind a 44-byte header. Submit encodes on the calling thread through Encode, then pairs the
 * result with its frame metadata and queues it until Drain takes the whole queue. Compression is
 * guarded by mu_ and the queue by qmu_; neither lock is held while the other is taken. The
 * compressor lends out its own buffer, so each Encode copies the bytes before releasing mu_.
 */
#include "screen/jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace sd::encoder {

namespace {

// Big-endian, keeping only the low 16 bits: 0x1234 is stored as 12 34.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

JpegCompressor::JpegCompressor() : tj_(tjInitCompress()) {}

JpegCompressor::~JpegCompressor() {
  if (tj_) tjDestroy(tj_);
}

Result<std::pair<const uint8_t*, size_t>> JpegCompressor::compress(const Image& img, int quality) {
  if (!tj_) return fail("turbojpeg: compressor unavailable");
  // Rows may be padded, but the buffer must hold Stride * H bytes: 100x50 at stride 400 needs
  // 20000.
  if (img.empty() || img.Stride < img.W * 4 ||
      img.Pix.size() < static_cast<size_t>(img.Stride) * img.H) {
    return fail(fmt::format("turbojpeg: invalid image {}x{} stride {}", img.W, img.H, img.Stride));
  }
  unsigned long cap = tjBufSize(img.W, img.H, TJSAMP_420);
  if (cap == static_cast<unsigned long>(-1)) return fail(std::string(tjGetErrorStr2(tj_)));
  // The buffer only grows. It must hold the worst case for this size, because TJFLAG_NOREALLOC
  // forbids the library to replace it.
  if (buf_.size() < cap) buf_.resize(cap);
  unsigned char* out = buf_.data();
  // Capacity on the way in, actual JPEG length on the way out.
  unsigned long size = cap;
  int q = std::clamp(quality, 1, 100);
  if (tjCompress2(tj_, img.Pix.data(), img.W, img.Stride, img.H, TJPF_RGBA, &out, &size, TJSAMP_420,
                  q, TJFLAG_NOREALLOC) != 0) {
    return fail(std::string(tjGetErrorStr2(tj_)));
  }
  return std::pair<const uint8_t*, size_t>{out, static_cast<size_t>(size)};
}

uint8_t tileQualityLevel(int quality) {
  return static_cast<uint8_t>(std::clamp(quality, 0, 254));
}

void writeTileBatchV1Header(uint8_t* p, int w, int h, bool fullRefresh, int quality,
                            size_t jpegLen) {
  // Zeroes the reserved bytes and the tile's x and y, which are not written below.
  std::memset(p, 0, kTileBatchHeaderSize);
  p[0] = 'T';
  p[1] = 'B';
  p[2] = 'V';
  p[3] = '1';
  p[4] = 1;                          // version
  p[5] = fullRefresh ? 0x03 : 0x02;  // bit 1 always, bit 0 full refresh
  put16(p + 6, 1);                   // tile count
  put32(p + 8, static_cast<uint32_t>(w));
  put32(p + 12, static_cast<uint32_t>(h));
  put16(p + 16, static_cast<uint32_t>(w) & 0xFFFF);  // grid tile size
  put16(p + 18, static_cast<uint32_t>(h) & 0xFFFF);
  // 20..23 reserved; tile record: x, y = 0
  put16(p + 32, static_cast<uint32_t>(w) & 0xFFFF);
  put16(p + 34, static_cast<uint32_t>(h) & 0xFFFF);
  p[36] = 0;  // JPEG
  p[37] = tileQualityLevel(quality);
  put32(p + 40, static_cast<uint32_t>(jpegLen));
}

std::vector<uint8_t> buildTileBatchV1(int w, int h, bool fullRefresh, int quality,
                                      const uint8_t* jpeg, size_t jpegLen) {
  std::vector<uint8_t> out(kTileBatchHeaderSize + jpegLen);
  writeTileBatchV1Header(out.data(), w, h, fullRefresh, quality, jpegLen);
  // An empty JPEG may come with a null pointer, which memcpy must not be given.
  if (jpegLen) std::memcpy(out.data() + kTileBatchHeaderSize, jpeg, jpegLen);
  return out;
}

// --- the queue shared by both encoders ---

Status SyncEncoderQueue::submitWith(const FrameInput& in, uint8_t codec, Encoder& enc) {
  if (!in.Img) return fail("encoder: no picture");
  auto t0 = Clock::now();
  auto res = enc.Encode(*in.Img);
  auto encodeDur = Clock::now() - t0;
  if (!res) return fail(res.error());
  // Locked only after encoding, so a Drain never waits for a compression. Concurrent submits queue
  // in the order they get here.
  std::lock_guard lk(qmu_);
  frameMeta m = frameMeta::from(in);
  // A frame without a submit time counts from the start of its encoding.
  if (m.submitAt == Clock::time_point{}) m.submitAt = t0;
  fifo_.push(m);
  EncodedAU au;
  if (auto st = fifo_.attach(au); !st) return st;
  au.Payload = std::move(res->payload);
  au.Keyframe = res->keyframe;
  au.EncodeDur = encodeDur;
  // Set after attach, so these values stand whatever the metadata held.
  au.Meta.Codec = codec;
  au.Meta.Keyframe = res->keyframe;
  pending_.push_back(std::move(au));
  return {};
}

Result<std::vector<EncodedAU>> SyncEncoderQueue::drainQueue(const Context& ctx) {
  // A cancelled context leaves the queued units in place.
  if (auto err = ctx.err()) return fail(*err);
  std::lock_guard lk(qmu_);
  return std::exchange(pending_, {});
}

void SyncEncoderQueue::clearQueue() {
  std::lock_guard lk(qmu_);
  pending_.clear();
  fifo_.reset();
}

// --- JPEG ---

Result<Encoded> JPEG::Encode(const Image& img) {
  int q = quality_.load();
  // Held until the copy below is made, since data points into the compressor's reused buffer.
  std::lock_guard lk(mu_);
  auto jpeg = tj_.compress(img, q);
  if (!jpeg) return fail(Error::wrap("failed to encode jpeg", jpeg.error()));
  auto [data, len] = *jpeg;
  return Encoded{std::make_shared<const std::vector<uint8_t>>(data, data + len), false};
}

Status JPEG::Close() {
  clearQueue();
  return {};
}

Status JPEG::Submit(const FrameInput& in) {
  return submitWith(in, Codec(), *this);
}

Result<std::vector<EncodedAU>> JPEG::Drain(const Context& ctx) {
  return drainQueue(ctx);
}

// --- TileBatch ---

Result<Encoded> TileBatch::Encode(const Image& img) {
  int w = img.W, h = img.H;
  if (w <= 0 || h <= 0 || w > kTileBatchMaxCanvas || h > kTileBatchMaxCanvas) {
    return fail(
        fmt::format("tilebatch: canvas {}x{} out of range (1..{})", w, h, kTileBatchMaxCanvas));
  }
  int q = quality_.load();
  std::lock_guard lk(mu_);
  auto jpeg = tj_.compress(img, q);
  if (!jpeg) return fail(Error::wrap("tilebatch: jpeg encode", jpeg.error()));
  // Taken only after compression succeeded, so a failed picture leaves the refresh request for the
  // next one.
  bool full = resetPending_.exchange(false);
  // The first batch and any change of size are full too: 800x600 followed by 1024x768 sets the
  // flag without a request.
  if (!started_ || w != lastW_ || h != lastH_) full = true;
  started_ = true;
  lastW_ = w;
  lastH_ = h;
  auto [data, len] = *jpeg;
  auto payload = std::make_shared<std::vector<uint8_t>>(kTileBatchHeaderSize + len);
  writeTileBatchV1Header(payload->data(), w, h, full, q, len);
  std::memcpy(payload->data() + kTileBatchHeaderSize, data, len);
  return Encoded{std::move(payload), false};
}

Status TileBatch::Close() {
  clearQueue();
  std::lock_guard lk(mu_);
  // Makes the next Encode a full refresh, whatever its size.
  started_ = false;
  lastW_ = lastH_ = 0;
  return {};
}

Status TileBatch::Submit(const FrameInput& in) {
  return submitWith(in, Codec(), *this);
}

Result<std::vector<EncodedAU>> TileBatch::Drain(const Context& ctx) {
  return drainQueue(ctx);
}

}  // namespace sd::encoder
