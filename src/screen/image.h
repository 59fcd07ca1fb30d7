#pragma once
// RGBA pictures and the pixel operations of the screen pipeline: content hash, bilinear
// scaling and the one conversion from the X server's BGRX layout.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace sd {

// An RGBA image: 4 bytes a pixel in the order R, G, B, A, rows of Stride bytes.
struct Image {
  int W = 0, H = 0, Stride = 0;
  std::vector<uint8_t> Pix;

  Image() = default;
  // A zeroed w × h image with tightly packed rows.
  Image(int w, int h);

  bool empty() const { return W <= 0 || H <= 0; }
  uint8_t* row(int y) { return Pix.data() + static_cast<size_t>(y) * Stride; }
  const uint8_t* row(int y) const { return Pix.data() + static_cast<size_t>(y) * Stride; }
  // Resizes to w × h, keeping the buffer when the size already matches.
  void reset(int w, int h);
};

// How many rows of a w-pixel-wide picture make one band: the unit in which pictures are
// converted, hashed and scaled while in cache, and in which a stream redoes what changed.
int bandRows(int w);

// Seeded 64-bit content hash of w × h pixels of 4 bytes, rows `stride` bytes apart: each
// band of rows (see bandRows) is hashed with the seed in tiles of 256 columns, and the tile
// hashes are hashed together with it.
uint64_t hashPixels(const uint8_t* p, int stride, int w, int h, uint64_t seed);
// hashPixels of the image's pixels.
uint64_t hashImage(const Image& img, uint64_t seed);

// A picture's content hash as its maker computed it. Seed 0 means the picture carries none.
struct ImageHash {
  uint64_t Seed = 0;
  uint64_t Value = 0;  // hashPixels of the pixels the picture was made from, with Seed
  std::chrono::nanoseconds Took{};
};

// A smaller copy of a picture, made by scaleImage, and the time its maker spent on it.
struct ScaledCopy {
  std::shared_ptr<const Image> Img;
  std::chrono::nanoseconds Took{};
};

// Fills `dst` (resized to w × h, buffer reused when it already has that size) from the
// whole of `src` with a bilinear filter.
void scaleImage(const Image& src, Image& dst, int w, int h);

// Converts 32-bit BGRX pixels (the X server's little-endian 24/32-bit layout) to RGBA with
// alpha 255, row by row.
void convertBGRXToRGBA(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int w,
                       int h);

// convertBGRXToRGBA into the whole of `dst` (its size is the picture's; `src` may be its
// own buffer), one band of rows at a time. Each band is hashed as it is read when
// `hashSeed` is not 0 (the result's Hash is then hashPixels of `src`, in the source's own
// byte order, with that seed), and the rows of `reduced` that the converted rows complete
// are scaled from it when `reduced` is given: the whole of `reduced`, at the size it has,
// ends up as scaleImage of `dst` would make it. Neither needs a second pass over the
// picture.
struct BandedResult {
  ImageHash Hash;
  std::chrono::nanoseconds ReducedTook{};
};
BandedResult convertBGRXToRGBABanded(const uint8_t* src, int srcStride, Image& dst,
                                     uint64_t hashSeed, Image* reduced = nullptr);

// What convertBGRXToRGBABanded of a w × h picture gives in its Hash and `reduced`, for a
// caller that keeps only the copy: the picture itself is never converted. `reduced` is
// scaled from the BGRX rows and converted after. The colours are the same; alpha is 255
// throughout, where the bilinear rounding of a scale of the converted picture may leave it
// a little below.
BandedResult hashAndReduceBGRX(const uint8_t* src, int srcStride, int w, int h, uint64_t hashSeed,
                               Image& reduced);

// What a stream of pictures of one area keeps from one picture to the next, so that the next
// picture redoes only the tiles (parts of a band) that changed: each tile's hash and, when
// only the reduced copy is kept, that copy in the source's channel order. A pass gives what
// convertBGRXToRGBABanded or hashAndReduceBGRX of the whole source would give, provided
// every pixel that differs from the last pass's source was marked.
class BandCache {
 public:
  // Starts a pass over a w × h source with this seed, for Convert (reduced size 0 × 0) or
  // for Reduce (the copy's size). A pass unlike the last one, or after Forget, redoes
  // everything.
  void Begin(int w, int h, uint64_t seed, int reducedW, int reducedH);
  // The pixels [x0, x1) × [y0, y1) of the source changed (clipped to the picture).
  void MarkRect(int x0, int y0, int x1, int y1);
  // Everything counts as changed, in this pass when one is begun and in the next; for when
  // the source is not kept.
  void Forget();
  // The rows of the bands with anything marked so far, as ascending spans [first, end) of
  // whole bands.
  std::vector<std::pair<int, int>> ChangedRows() const;

  // convertBGRXToRGBABanded of `src` into the whole of `dst` (w × h) without a copy; only
  // the changed tiles are hashed.
  BandedResult Convert(const uint8_t* src, int srcStride, Image& dst);
  // hashAndReduceBGRX of `src` into `reduced` (resized to the pass's copy size); only the
  // changed tiles are hashed, and only the part of the copy they feed scaled.
  BandedResult Reduce(const uint8_t* src, int srcStride, Image& reduced);

 private:
  size_t tileCount() const;
  int w_ = 0, h_ = 0, reducedW_ = 0, reducedH_ = 0;
  uint64_t seed_ = 0;
  bool valid_ = false;
  std::vector<uint8_t> changed_;  // per tile
  std::vector<uint64_t> hashes_;  // per tile, with seed_
  Image kept_;                    // the reduced copy as scaled, before conversion
};

// Scales 4-byte-per-pixel rows bilinearly; the channel order is kept as it is.
void scale32(const uint8_t* src, int srcStride, int srcW, int srcH, uint8_t* dst, int dstStride,
             int dstW, int dstH);

}  // namespace sd
