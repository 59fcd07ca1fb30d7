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

// Rows converted, hashed and scaled together: well inside the second-level cache, large
// enough that the hash runs at full speed between the conversions.
constexpr size_t kBandBytes = 128 * 1024;

// The library's dispatched code may leave the upper halves of the vector registers dirty;
// SSE code that follows would then pay a transition penalty on every instruction.
inline void cleanVectorUpperHalves() {
  if (__builtin_cpu_supports("avx")) asm volatile("vzeroupper" ::: "memory");
}

// Each band is hashed in tiles of this many columns, so that a change redoes only the
// tiles it touches, across the picture as down it.
constexpr int kTileWidth = 256;

int tileColumns(int w) {
  return w > 0 ? (w + kTileWidth - 1) / kTileWidth : 0;
}

int bandCount(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  const int band = bandRows(w);
  return (h + band - 1) / band;
}

// A tile's hash: of its `rows` rows of `rowBytes` bytes, `stride` apart, one after the other.
uint64_t hashTile(const uint8_t* p, size_t stride, size_t rowBytes, int rows, uint64_t seed) {
  if (stride == rowBytes || rows == 1) {
    return XXH3_64bits_withSeed_dispatch(p, rowBytes * rows, seed);
  }
  alignas(64) XXH3_state_t st;
  XXH3_INITSTATE(&st);  // a seeded reset reads the state's last seed
  XXH3_64bits_reset_withSeed(&st, seed);
  for (int r = 0; r < rows; ++r) XXH3_64bits_update_dispatch(&st, p + r * stride, rowBytes);
  return XXH3_64bits_digest(&st);
}

// The picture's hash from its tiles' hashes, band by band, left to right.
uint64_t combineTileHashes(const std::vector<uint64_t>& tiles, uint64_t seed) {
  return XXH3_64bits_withSeed(tiles.data(), tiles.size() * sizeof(uint64_t), seed);
}

}  // namespace

int bandRows(int w) {
  const size_t rowBytes = static_cast<size_t>(std::max(w, 1)) * 4;
  return static_cast<int>(std::max<size_t>(1, kBandBytes / rowBytes));
}

uint64_t hashPixels(const uint8_t* p, int stride, int w, int h, uint64_t seed) {
  std::vector<uint64_t> tiles;
  if (w > 0 && h > 0) {
    const int band = bandRows(w);
    for (int y = 0; y < h; y += band) {
      const int rows = std::min(band, h - y);
      for (int x = 0; x < w; x += kTileWidth) {
        const size_t tileBytes = static_cast<size_t>(std::min(kTileWidth, w - x)) * 4;
        tiles.push_back(hashTile(p + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4,
                                 static_cast<size_t>(stride), tileBytes, rows, seed));
      }
    }
  }
  uint64_t h64 = combineTileHashes(tiles, seed);
  cleanVectorUpperHalves();
  return h64;
}

uint64_t hashImage(const Image& img, uint64_t seed) {
  return hashPixels(img.Pix.data(), img.Stride, img.W, img.H, seed);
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

// Which source rows (or columns) each row (or column) of a bilinear scale of n source rows
// to m reads: those up to at most one past its own share of the picture, and none more
// than one before it (a margin of one more either way is kept).
struct axisMap {
  int64_t n, m;
  // Source rows [0, end(j)) hold all that row j reads.
  int64_t end(int64_t j) const { return std::min<int64_t>(((j + 1) * n + m - 1) / m + 1, n); }
  // Row j reads no source row before first(j).
  int64_t first(int64_t j) const { return std::max<int64_t>(j * n / m - 2, 0); }
  // The first row for which `pred` (false, then true as j grows) holds; m if none.
  template <typename P>
  int firstWhere(P pred) const {
    int64_t lo = 0, hi = m;
    while (lo < hi) {
      int64_t mid = (lo + hi) / 2;
      if (pred(mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return static_cast<int>(lo);
  }
  // The first row that reads source row y or one after it: the rows before it read only
  // rows before y.
  int firstReading(int y) const {
    return firstWhere([&](int64_t j) { return end(j) > y; });
  }
  // The first row that reads nothing before source row y.
  int firstAfter(int y) const {
    return firstWhere([&](int64_t j) { return first(j) >= y; });
  }
};

// Scales rows [y0, y1) and columns [x0, x1) of `dst` from the whole srcW × srcH picture at
// `src`: they come out as the scale of the whole picture makes them.
void scaleRect(const uint8_t* src, int srcStride, int srcW, int srcH, Image& dst, int x0, int y0,
               int x1, int y1) {
  if (y1 <= y0 || x1 <= x0) return;
  libyuv::ARGBScaleClip(src, srcStride, srcW, srcH, dst.Pix.data(), dst.Stride, dst.W, dst.H, x0,
                        y0, x1 - x0, y1 - y0, libyuv::kFilterBilinear);
}

// The one pass behind the banded conversions. Each band of the w × h BGRX picture is
// hashed tile by tile into `hashes` as it is read, and converted into `out` when there is
// one (`outStride` is not 0); the rows of the reduced copy it completes are scaled into
// `scaled` from `out` or else the BGRX rows themselves, and `scaled` is converted into
// `reduced` at the end in the latter case (in place when they are one image).
//
// With `changed` (one flag per tile) only the changed tiles are hashed, and only the part of
// the copy that reads them scaled again; the rest keeps what the last pass left in `hashes`
// and `scaled`. Unchanged tiles are then converted only into `out`, and the copy is scaled
// from the BGRX rows, which hold the whole picture.
BandedResult bandedPass(const uint8_t* src, int srcStride, int w, int h, uint8_t* out,
                        int outStride, uint64_t hashSeed, Image* reduced, Image* scaled,
                        const uint8_t* changed, std::vector<uint64_t>& hashes) {
  using clock = std::chrono::steady_clock;
  BandedResult res;
  if (reduced &&
      (reduced->empty() || !scaled || scaled->W != reduced->W || scaled->H != reduced->H)) {
    reduced = nullptr;
  }
  const uint8_t* scaleSrc = outStride ? out : src;
  const int scaleStride = outStride ? outStride : srcStride;
  const int bands = bandCount(w, h), cols = tileColumns(w);
  hashes.resize(static_cast<size_t>(bands) * cols);
  auto tileChanged = [&](int b, int c) {
    return !changed || changed[static_cast<size_t>(b) * cols + c];
  };
  auto bandChanged = [&](int b) {
    for (int c = 0; c < cols; ++c) {
      if (tileChanged(b, c)) return true;
    }
    return false;
  };
  const axisMap rows{h, reduced ? scaled->H : 1}, columns{w, reduced ? scaled->W : 1};
  int next = 0;                // the copy's next row to scale
  bool inRun = false;          // the band before was changed
  int copyX0 = 0, copyX1 = 0;  // the copy's columns that read the current run's changed tiles
  auto scaleTo = [&](int from, int to) {
    auto t0 = clock::now();
    scaleRect(scaleSrc, scaleStride, w, h, *scaled, copyX0, from, copyX1, to);
    next = std::max(next, to);
    res.ReducedTook += clock::now() - t0;
  };
  const int band = bandRows(w);
  for (int b = 0, y = 0; b < bands; ++b, y += band) {
    const bool ch = bandChanged(b);
    // A run of changed bands ends at y: the copy's rows that read any of it are made now.
    if (reduced && inRun && !ch) scaleTo(next, rows.firstAfter(y));
    const bool runStart = ch && !inRun;
    inRun = ch;
    if (!ch && !outStride) continue;
    const int n = std::min(band, h - y);
    const uint8_t* bandSrc = src + static_cast<size_t>(y) * srcStride;
    if (ch && hashSeed != 0) {
      // Before the conversion, which may overwrite the source.
      auto t0 = clock::now();
      for (int c = 0, x = 0; c < cols; ++c, x += kTileWidth) {
        if (!tileChanged(b, c)) continue;
        const size_t tileBytes = static_cast<size_t>(std::min(kTileWidth, w - x)) * 4;
        hashes[static_cast<size_t>(b) * cols + c] =
            hashTile(bandSrc + static_cast<size_t>(x) * 4, static_cast<size_t>(srcStride),
                     tileBytes, n, hashSeed);
      }
      res.Hash.Took += clock::now() - t0;
    }
    if (outStride) {
      convertBGRXToRGBA(bandSrc, srcStride, out + static_cast<size_t>(y) * outStride, outStride, w,
                        n);
    }
    if (!ch || !reduced) continue;
    if (runStart) {
      // The columns of the run's changed tiles, and the copy's columns that read them.
      int x0 = w, x1 = 0;
      for (int rb = b; rb < bands && bandChanged(rb); ++rb) {
        for (int c = 0; c < cols; ++c) {
          if (!tileChanged(rb, c)) continue;
          x0 = std::min(x0, c * kTileWidth);
          x1 = std::max(x1, std::min(w, (c + 1) * kTileWidth));
        }
      }
      copyX0 = columns.firstReading(x0);
      copyX1 = columns.firstAfter(x1);
      // Rows an earlier run made may read this one too, in other columns: made again.
      next = std::min(next, rows.firstReading(y));
    }
    // The rows that read this band and nothing after it.
    scaleTo(std::max(next, rows.firstReading(y)), rows.firstReading(y + n));
  }
  if (reduced && inRun) scaleTo(next, scaled->H);
  if (reduced && !outStride) {
    // Scaled from BGRX: the channels scale independently, so the colours are those of the
    // scale of the converted picture, and alpha comes out 255.
    auto t0 = clock::now();
    convertBGRXToRGBA(scaled->Pix.data(), scaled->Stride, reduced->Pix.data(), reduced->Stride,
                      reduced->W, reduced->H);
    res.ReducedTook += clock::now() - t0;
  }
  if (hashSeed != 0) {
    auto t0 = clock::now();
    uint64_t v = combineTileHashes(hashes, hashSeed);
    res.Hash = {hashSeed, v, res.Hash.Took + (clock::now() - t0)};
  }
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
  std::vector<uint64_t> hashes;
  return bandedPass(src, srcStride, dst.W, dst.H, dst.Pix.data(), dst.Stride, hashSeed, reduced,
                    reduced, nullptr, hashes);
}

BandedResult hashAndReduceBGRX(const uint8_t* src, int srcStride, int w, int h, uint64_t hashSeed,
                               Image& reduced) {
  std::vector<uint64_t> hashes;
  return bandedPass(src, srcStride, w, h, nullptr, 0, hashSeed, &reduced, &reduced, nullptr,
                    hashes);
}

void BandCache::Begin(int w, int h, uint64_t seed, int reducedW, int reducedH) {
  if (w != w_ || h != h_ || seed != seed_ || reducedW != reducedW_ || reducedH != reducedH_) {
    w_ = w;
    h_ = h;
    seed_ = seed;
    reducedW_ = reducedW;
    reducedH_ = reducedH;
    valid_ = false;
  }
  if (!valid_) changed_.assign(tileCount(), 1);
}

size_t BandCache::tileCount() const {
  return static_cast<size_t>(bandCount(w_, h_)) * tileColumns(w_);
}

void BandCache::Forget() {
  valid_ = false;
  std::fill(changed_.begin(), changed_.end(), 1);
}

void BandCache::MarkRect(int x0, int y0, int x1, int y1) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, w_);
  y1 = std::min(y1, h_);
  if (x0 >= x1 || y0 >= y1 || changed_.size() != tileCount()) return;
  const int band = bandRows(w_), cols = tileColumns(w_);
  for (int b = y0 / band; b <= (y1 - 1) / band; ++b) {
    for (int c = x0 / kTileWidth; c <= (x1 - 1) / kTileWidth; ++c) {
      changed_[static_cast<size_t>(b) * cols + c] = 1;
    }
  }
}

std::vector<std::pair<int, int>> BandCache::ChangedRows() const {
  std::vector<std::pair<int, int>> spans;
  const int band = bandRows(w_), cols = tileColumns(w_);
  if (cols == 0) return spans;
  for (size_t b = 0; b * cols < changed_.size(); ++b) {
    auto first = changed_.begin() + static_cast<ptrdiff_t>(b * cols);
    if (std::find(first, first + cols, 1) == first + cols) continue;
    const int y = static_cast<int>(b) * band, end = std::min(y + band, h_);
    if (!spans.empty() && spans.back().second == y) {
      spans.back().second = end;
    } else {
      spans.emplace_back(y, end);
    }
  }
  return spans;
}

BandedResult BandCache::Convert(const uint8_t* src, int srcStride, Image& dst) {
  if (dst.W != w_ || dst.H != h_ || reducedW_ != 0 || reducedH_ != 0 ||
      changed_.size() != tileCount()) {
    valid_ = false;  // not a pass this cache was begun for
    return convertBGRXToRGBABanded(src, srcStride, dst, seed_);
  }
  BandedResult r = bandedPass(src, srcStride, w_, h_, dst.Pix.data(), dst.Stride, seed_, nullptr,
                              nullptr, changed_.data(), hashes_);
  valid_ = true;
  std::fill(changed_.begin(), changed_.end(), 0);
  return r;
}

BandedResult BandCache::Reduce(const uint8_t* src, int srcStride, Image& reduced) {
  reduced.reset(reducedW_, reducedH_);
  if (reduced.empty() || changed_.size() != tileCount()) {
    valid_ = false;
    return hashAndReduceBGRX(src, srcStride, w_, h_, seed_, reduced);
  }
  kept_.reset(reducedW_, reducedH_);
  BandedResult r = bandedPass(src, srcStride, w_, h_, nullptr, 0, seed_, &reduced, &kept_,
                              changed_.data(), hashes_);
  valid_ = true;
  std::fill(changed_.begin(), changed_.end(), 0);
  return r;
}

}  // namespace sd
