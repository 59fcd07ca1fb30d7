#pragma once
// The JPEG encoder (codec byte 0) and the tile-batch encoder (codec byte 2, "tilebatch_v1"):
// baseline 4:2:0 JPEG through TurboJPEG, synchronous on the caller's thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "screen/encoder.h"

namespace sd::encoder {

// Compresses RGBA pictures to baseline 4:2:0 JPEG, reusing one output buffer.
class JpegCompressor {
 public:
  JpegCompressor();
  ~JpegCompressor();
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  // Compresses `img` and returns the JPEG bytes, valid until the next call. Quality numbers
  // outside 1..100 are clamped to that range.
  Result<std::pair<const uint8_t*, size_t>> compress(const Image& img, int quality);

 private:
  void* tj_ = nullptr;
  std::vector<uint8_t> buf_;
};

// The tile batch layout.
inline constexpr size_t kTileBatchHeaderSize = 44;
inline constexpr int kTileBatchMaxCanvas = 16384;
uint8_t tileQualityLevel(int quality);
// Writes the 44-byte header for one full-canvas JPEG tile of `jpegLen` bytes into `out`.
void writeTileBatchV1Header(uint8_t* out, int w, int h, bool fullRefresh, int quality,
                            size_t jpegLen);
std::vector<uint8_t> buildTileBatchV1(int w, int h, bool fullRefresh, int quality,
                                      const uint8_t* jpeg, size_t jpegLen);

// Shared by both encoders: the queue of produced units and the metadata FIFO.
class SyncEncoderQueue {
 protected:
  Status submitWith(const FrameInput& in, uint8_t codec, Encoder& enc);
  Result<std::vector<EncodedAU>> drainQueue(const Context& ctx);
  void clearQueue();

  std::mutex qmu_;
  metaFIFO fifo_;
  std::vector<EncodedAU> pending_;
};

class JPEG final : public Encoder, public AsyncEncoder, private SyncEncoderQueue {
 public:
  JPEG() = default;

  void SetQuality(int q) { quality_.store(q); }
  int Quality() const { return quality_.load(); }

  AsyncEncoder* async() override { return this; }
  Result<Encoded> Encode(const Image& img) override;
  uint8_t Codec() const override { return transport::kCodecJPEG; }
  void RequestKeyframe() override {}
  void SetBitrate(int) override {}
  Status Close() override;
  Status Submit(const FrameInput& in) override;
  Result<std::vector<EncodedAU>> Drain(const Context& ctx) override;

 private:
  std::atomic<int32_t> quality_{40};
  std::mutex mu_;  // one compression at a time
  JpegCompressor tj_;
};

class TileBatch final : public Encoder, public AsyncEncoder, private SyncEncoderQueue {
 public:
  TileBatch() = default;

  void SetQuality(int q) { quality_.store(q); }
  int Quality() const { return quality_.load(); }
  bool ResetPending() const { return resetPending_.load(); }

  AsyncEncoder* async() override { return this; }
  Result<Encoded> Encode(const Image& img) override;
  uint8_t Codec() const override { return transport::kCodecTileBatch; }
  // The next batch is marked as a full refresh. Safe from any thread.
  void RequestKeyframe() override { resetPending_.store(true); }
  void SetBitrate(int) override {}
  Status Close() override;
  Status Submit(const FrameInput& in) override;
  Result<std::vector<EncodedAU>> Drain(const Context& ctx) override;

 private:
  std::atomic<int32_t> quality_{40};
  std::atomic<bool> resetPending_{false};
  std::mutex mu_;  // guards the fields below and the compressor
  bool started_ = false;
  int lastW_ = 0, lastH_ = 0;
  JpegCompressor tj_;
};

inline std::unique_ptr<JPEG> NewJPEG() {
  return std::make_unique<JPEG>();
}
inline std::unique_ptr<TileBatch> NewTileBatch() {
  return std::make_unique<TileBatch>();
}

}  // namespace sd::encoder
