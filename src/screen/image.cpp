#include "screen/image.h"

#include <libyuv/scale_argb.h>
#include <xxhash.h>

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

uint64_t hashImage(const Image& img, uint64_t seed) {
  uint64_t h = XXH3_64bits_withSeed(img.Pix.data(), img.Pix.size(), seed);
  // The library's dispatched code may leave the upper halves of the vector registers dirty;
  // SSE code that follows would then pay a transition penalty on every instruction.
  if (__builtin_cpu_supports("avx")) asm volatile("vzeroupper" ::: "memory");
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

// ThreadSanitizer cannot run the ifunc resolver that target_clones emits (it runs before
// the sanitizer is set up), so sanitizer builds get the portable loop only.
#if defined(__SANITIZE_THREAD__)
#define SORVEL_CLONES
#else
#define SORVEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif

SORVEL_CLONES void convertBGRXToRGBA(
    const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const uint32_t* s = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(y) * srcStride);
    uint32_t* d = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dstStride);
    for (int x = 0; x < w; ++x) {
      uint32_t p = s[x];  // memory B,G,R,X
      d[x] = 0xFF000000u | ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu);
    }
  }
}

}  // namespace sd
