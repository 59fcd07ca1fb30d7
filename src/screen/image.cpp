#include "screen/image.h"

#include <immintrin.h>
#include <libyuv/scale_argb.h>
#define XXH_STATIC_LINKING_ONLY  // for a state on the stack
#include <xxhash.h>
// The library's entry points that pick the widest vector unit the processor has (the plain
// ones are built for the baseline SSE2); the hash values are the same.
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>

#include <algorithm>
#include <cstring>

namespace sd {

Image::Image(int w, int h) {
  reset(w, h);
}

void Image::reset(int w, int h) {
  if (w == W && h == H && Stride == w * 4 && !Pix.empty()) return;
  W = w > 0 ? w : 0;
  H = h > 0 ? h : 0;
  Stride = W * 4;
  Pix.assign(static_cast<size_t>(Stride) * H, 0);
}

namespace {

// The library's dispatched code may leave the upper halves of the vector registers dirty;
// SSE code that follows would then pay a transition penalty on every instruction.
inline void cleanVectorUpperHalves() {
  if (__builtin_cpu_supports("avx")) asm volatile("vzeroupper" ::: "memory");
}

}  // namespace

uint64_t hashImage(const Image& img, uint64_t seed) {
  uint64_t h = XXH3_64bits_withSeed_dispatch(img.Pix.data(), img.Pix.size(), seed);
  cleanVectorUpperHalves();
  return h;
}

void scale32(const uint8_t* src, int srcStride, int srcW, int srcH, uint8_t* dst, int dstStride,
             int dstW, int dstH) {
  libyuv::ARGBScale(src, srcStride, srcW, srcH, dst, dstStride, dstW, dstH,
                    libyuv::kFilterBilinear);
}

void scaleImage(const Image& src, Image& dst, int w, int h) {
  dst.reset(w, h);
  if (src.empty() || dst.empty()) return;
  scale32(src.Pix.data(), src.Stride, src.W, src.H, dst.Pix.data(), dst.Stride, w, h);
}

namespace {

// Per pixel: memory B,G,R,X becomes R,G,B,255.
inline uint32_t bgrxToRGBA(uint32_t p) {
  return 0xFF000000u | ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu);
}

void convertRowScalar(const uint8_t* src, uint8_t* dst, int w) {
  for (int x = 0; x < w; ++x) {
    uint32_t p;
    std::memcpy(&p, src + x * 4, 4);
    p = bgrxToRGBA(p);
    std::memcpy(dst + x * 4, &p, 4);
  }
}

__attribute__((target("avx2"))) void convertRowsAVX2(const uint8_t* src, int srcStride,
                                                     uint8_t* dst, int dstStride, int w, int h) {
  const __m256i shuffle = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2,
                                           1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x * 4));
      v = _mm256_or_si256(_mm256_shuffle_epi8(v, shuffle), alpha);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x * 4), v);
    }
    convertRowScalar(s + x * 4, d + x * 4, w - x);
  }
}

void convertRowsSSE2(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int w, int h) {
  const __m128i lowByte = _mm_set1_epi32(0xFF), midByte = _mm_set1_epi32(0xFF00);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
    int x = 0;
    for (; x + 4 <= w; x += 4) {
      __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 4));
      __m128i r =
          _mm_or_si128(_mm_slli_epi32(_mm_and_si128(p, lowByte), 16), _mm_and_si128(p, midByte));
      r = _mm_or_si128(r, _mm_and_si128(_mm_srli_epi32(p, 16), lowByte));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), _mm_or_si128(r, alpha));
    }
    convertRowScalar(s + x * 4, d + x * 4, w - x);
  }
}

// Rows converted, hashed and scaled together: well inside the second-level cache, large
// enough that the hash runs at full speed between the conversions.
constexpr size_t kBandBytes = 128 * 1024;

// Scales the rows of `dst` from `next` on that the first `srcRows` rows of the srcW × srcH
// picture at `src` complete, and returns where the next call goes on. A bilinear row reads
// source rows up to at most one past its own share of the picture; once they are all there
// it comes out as the scale of the whole picture makes it.
int scaleCompletedRows(const uint8_t* src, int srcStride, int srcW, int srcH, int srcRows,
                       Image& dst, int next) {
  auto rowsNeeded = [&](int64_t row) {
    return std::min<int64_t>(((row + 1) * srcH + dst.H - 1) / dst.H + 1, srcH);
  };
  int end = next;
  while (end < dst.H && rowsNeeded(end) <= srcRows) ++end;
  if (end > next) {
    libyuv::ARGBScaleClip(src, srcStride, srcW, srcH, dst.Pix.data(), dst.Stride, dst.W, dst.H, 0,
                          next, dst.W, end - next, libyuv::kFilterBilinear);
  }
  return end;
}

// The one pass behind both banded conversions. Each band of the w × h BGRX picture is
// converted into `out` (the rows of the kept picture, or one reused band buffer when
// `outStride` is 0) and hashed from there; the rows of `reduced` it completes are scaled
// from `scaleSrc`, the kept RGBA picture or else the BGRX rows themselves.
BandedResult bandedPass(const uint8_t* src, int srcStride, int w, int h, uint8_t* out,
                        int outStride, uint64_t hashSeed, Image* reduced) {
  using clock = std::chrono::steady_clock;
  BandedResult res;
  alignas(64) XXH3_state_t st;
  if (hashSeed != 0) XXH3_64bits_reset_withSeed(&st, hashSeed);
  if (reduced && reduced->empty()) reduced = nullptr;
  const uint8_t* scaleSrc = outStride ? out : src;
  const int scaleStride = outStride ? outStride : srcStride;
  int reducedRows = 0;
  if (w > 0 && h > 0) {
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    const int band = static_cast<int>(std::max<size_t>(1, kBandBytes / rowBytes));
    for (int y = 0; y < h; y += band) {
      const int rows = std::min(band, h - y);
      uint8_t* bandOut = outStride ? out + static_cast<size_t>(y) * outStride : out;
      convertBGRXToRGBA(src + static_cast<size_t>(y) * srcStride, srcStride, bandOut,
                        outStride ? outStride : static_cast<int>(rowBytes), w, rows);
      if (hashSeed != 0) {
        auto t0 = clock::now();
        XXH3_64bits_update_dispatch(&st, bandOut, rowBytes * rows);
        res.Hash.Took += clock::now() - t0;
      }
      if (reduced) {
        auto t0 = clock::now();
        reducedRows =
            scaleCompletedRows(scaleSrc, scaleStride, w, h, y + rows, *reduced, reducedRows);
        res.ReducedTook += clock::now() - t0;
      }
    }
  }
  if (reduced && !outStride) {
    // Scaled from BGRX: the channels scale independently, so the colours are those of the
    // scale of the converted picture, and alpha comes out 255.
    auto t0 = clock::now();
    convertBGRXToRGBA(reduced->Pix.data(), reduced->Stride, reduced->Pix.data(), reduced->Stride,
                      reduced->W, reduced->H);
    res.ReducedTook += clock::now() - t0;
  }
  if (hashSeed != 0) res.Hash = {hashSeed, XXH3_64bits_digest(&st), res.Hash.Took};
  cleanVectorUpperHalves();
  return res;
}

}  // namespace

void convertBGRXToRGBA(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int w,
                       int h) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    convertRowsAVX2(src, srcStride, dst, dstStride, w, h);
  } else {
    convertRowsSSE2(src, srcStride, dst, dstStride, w, h);
  }
}

BandedResult convertBGRXToRGBABanded(const uint8_t* src, int srcStride, Image& dst,
                                     uint64_t hashSeed, Image* reduced) {
  return bandedPass(src, srcStride, dst.W, dst.H, dst.Pix.data(), dst.Stride, hashSeed, reduced);
}

BandedResult hashAndReduceBGRX(const uint8_t* src, int srcStride, int w, int h, uint64_t hashSeed,
                               Image& reduced) {
  // The band buffer stays in this thread's cache from one picture to the next.
  thread_local std::vector<uint8_t> band;
  const size_t rowBytes = static_cast<size_t>(std::max(w, 0)) * 4;
  band.resize(std::max(kBandBytes, rowBytes));
  return bandedPass(src, srcStride, w, h, band.data(), 0, hashSeed, &reduced);
}

}  // namespace sd
