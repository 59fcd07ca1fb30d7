#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "screen/image.h"
#include "screen/mailbox.h"

namespace sd::capture {
namespace {

using namespace std::chrono_literals;
using Clock = Mailbox::Clock;

// Writes one picture whose first byte is `mark`.
void put(Mailbox& mb, uint8_t mark, uint64_t gen, int w = 4, int h = 2,
         Clock::time_point at = Clock::now()) {
  Image& img = mb.BeginWrite(w, h);
  img.Pix[0] = mark;
  mb.Commit(at, gen);
}

TEST(Mailbox, NothingBeforeTheFirstPicture) {
  Mailbox mb;
  Mailbox::Picture p;
  EXPECT_FALSE(mb.Latest(p));
  EXPECT_EQ(p.img, nullptr);
  EXPECT_FALSE(mb.CheckoutAge().has_value());
  EXPECT_EQ(mb.DroppedFrames(), 0u);
}

TEST(Mailbox, SamePictureTwiceUntilANewOneArrives) {
  Mailbox mb;
  put(mb, 1, 0);
  Mailbox::Picture a, b, c;
  ASSERT_TRUE(mb.Latest(a));
  ASSERT_TRUE(mb.Latest(b));
  EXPECT_EQ(a.img.get(), b.img.get());  // the same image, not a copy
  EXPECT_EQ(a.capturedAt, b.capturedAt);
  EXPECT_EQ(b.img->Pix[0], 1);
  put(mb, 2, 0);
  ASSERT_TRUE(mb.Latest(c));
  EXPECT_NE(c.img.get(), a.img.get());
  EXPECT_EQ(c.img->Pix[0], 2);
  EXPECT_EQ(mb.DroppedFrames(), 0u);
}

TEST(Mailbox, HashAndReducedCopyTravelWithTheirPicture) {
  Mailbox mb;
  EXPECT_EQ(mb.HashSeed(), 0u);
  mb.SetHashSeed(9);
  EXPECT_EQ(mb.HashSeed(), 9u);
  mb.BeginWrite(4, 2);
  mb.Commit(Clock::now(), 0, {9, 111, 5ns});
  mb.BeginWrite(4, 2);
  mb.Commit(Clock::now(), 0, {9, 222, 6ns});
  Mailbox::Picture p;
  ASSERT_TRUE(mb.Latest(p));
  EXPECT_EQ(p.hash.Seed, 9u);
  EXPECT_EQ(p.hash.Value, 222u);
  EXPECT_EQ(p.hash.Took, 6ns);
  EXPECT_EQ(p.reduced.Img, nullptr);
  put(mb, 3, 0);  // a picture made without hashing carries none
  ASSERT_TRUE(mb.Latest(p));
  EXPECT_EQ(p.hash.Seed, 0u);

  mb.BeginWrite(4, 2);
  mb.BeginWriteReduced(2, 1).Pix[0] = 42;
  mb.Commit(Clock::now(), 0, {}, 7ns);
  ASSERT_TRUE(mb.Latest(p));
  ASSERT_NE(p.reduced.Img, nullptr);
  EXPECT_EQ(p.reduced.Img->W, 2);
  EXPECT_EQ(p.reduced.Img->Pix[0], 42);
  EXPECT_EQ(p.reduced.Took, 7ns);
  // Pictures made without one carry none, also in the slot that kept the old copy's buffer.
  for (int i = 0; i < 4; ++i) {
    put(mb, static_cast<uint8_t>(10 + i), 0);
    ASSERT_TRUE(mb.Latest(p));
    EXPECT_EQ(p.reduced.Img, nullptr) << i;
  }

  // Pictures of which only the copy is kept come without the full-size image, in every
  // slot, and full pictures after them have theirs again.
  for (int i = 0; i < 4; ++i) {
    mb.BeginWriteReducedOnly(2, 1).Pix[0] = static_cast<uint8_t>(50 + i);
    mb.Commit(Clock::now(), 0, {9, 300u + i, 1ns}, 2ns);
    ASSERT_TRUE(mb.Latest(p)) << i;
    EXPECT_EQ(p.img, nullptr) << i;
    ASSERT_NE(p.reduced.Img, nullptr) << i;
    EXPECT_EQ(p.reduced.Img->Pix[0], 50 + i);
    EXPECT_EQ(p.hash.Value, 300u + i);
  }
  for (int i = 0; i < 4; ++i) {
    put(mb, static_cast<uint8_t>(20 + i), 0);
    ASSERT_TRUE(mb.Latest(p)) << i;
    ASSERT_NE(p.img, nullptr) << i;
    EXPECT_EQ(p.img->Pix[0], 20 + i);
    EXPECT_EQ(p.reduced.Img, nullptr) << i;
  }
}

TEST(Mailbox, OverwrittenPicturesAreCountedAsDropped) {
  Mailbox mb;
  put(mb, 1, 0);
  put(mb, 2, 0);  // 1 was never taken
  EXPECT_EQ(mb.DroppedFrames(), 1u);
  put(mb, 3, 0);
  EXPECT_EQ(mb.DroppedFrames(), 2u);
  Mailbox::Picture p;
  ASSERT_TRUE(mb.Latest(p));
  EXPECT_EQ(p.img->Pix[0], 3);
  put(mb, 4, 0);  // ready was taken: no drop
  EXPECT_EQ(mb.DroppedFrames(), 2u);
}

TEST(Mailbox, ThreeSlotsRotateWithoutTouchingTheReadersImage) {
  Mailbox mb;
  put(mb, 1, 0);
  Mailbox::Picture held;
  ASSERT_TRUE(mb.Latest(held));
  const Image* reading = held.img.get();
  for (uint8_t m = 2; m < 10; ++m) {
    Image& w = mb.BeginWrite(4, 2);
    EXPECT_NE(&w, reading);
    w.Pix[0] = m;
    mb.Commit(Clock::now(), 0);
  }
  EXPECT_EQ(held.img->Pix[0], 1);
  EXPECT_EQ(mb.DroppedFrames(), 7u);
}

TEST(Mailbox, GenerationRefusesOldPictures) {
  Mailbox mb;
  mb.SetGen(5);
  put(mb, 1, 4);  // committed under an old generation
  Mailbox::Picture p;
  EXPECT_FALSE(mb.Latest(p));
  put(mb, 2, 5);
  ASSERT_TRUE(mb.Latest(p));
  EXPECT_EQ(p.img->Pix[0], 2);
  // A picture waiting in ready is forgotten by a generation change, and the one already
  // handed out is not handed out again.
  put(mb, 3, 5);
  mb.SetGen(6);
  EXPECT_FALSE(mb.Latest(p));
  put(mb, 4, 5);
  EXPECT_FALSE(mb.Latest(p));
  put(mb, 5, 6);
  ASSERT_TRUE(mb.Latest(p));
  EXPECT_EQ(p.img->Pix[0], 5);
  EXPECT_EQ(mb.DroppedFrames(), 0u);
}

TEST(Mailbox, InvalidateForgetsWaitingAndCurrentPictures) {
  Mailbox mb;
  put(mb, 1, 0);
  Mailbox::Picture p;
  ASSERT_TRUE(mb.Latest(p));
  put(mb, 2, 0);
  mb.Invalidate();
  EXPECT_FALSE(mb.Latest(p));
  EXPECT_FALSE(mb.CheckoutAge().has_value());
  put(mb, 3, 0);
  ASSERT_TRUE(mb.Latest(p));
  EXPECT_EQ(p.img->Pix[0], 3);
}

TEST(Mailbox, CheckoutAgeOncePerFreshPicture) {
  Mailbox mb;
  put(mb, 1, 0, 4, 2, Clock::now() - 250ms);
  Mailbox::Picture p;
  ASSERT_TRUE(mb.Latest(p));
  std::optional<Mailbox::Clock::duration> age = mb.CheckoutAge();
  ASSERT_TRUE(age.has_value());
  EXPECT_GE(*age, 250ms);
  EXPECT_FALSE(mb.CheckoutAge().has_value());
  ASSERT_TRUE(mb.Latest(p));  // the same picture again is not fresh
  EXPECT_FALSE(mb.CheckoutAge().has_value());
  put(mb, 2, 0);
  ASSERT_TRUE(mb.Latest(p));
  EXPECT_TRUE(mb.CheckoutAge().has_value());
}

TEST(Mailbox, NewSizeGetsANewZeroedImage) {
  Mailbox mb;
  put(mb, 9, 0, 4, 2);
  put(mb, 9, 0, 4, 2);
  Image& img = mb.BeginWrite(8, 3);
  EXPECT_EQ(img.W, 8);
  EXPECT_EQ(img.H, 3);
  EXPECT_EQ(img.Stride, 32);
  EXPECT_EQ(img.Pix.size(), 96u);
  EXPECT_EQ(img.Pix[0], 0);
}

// One writer and one reader hammering the mailbox; the reader must always see a complete
// picture (every byte equal) and never one older than what it saw before.
TEST(Mailbox, ConcurrentWriterAndReader) {
  Mailbox mb;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t i = 1; !stop.load(); ++i) {
      Image& img = mb.BeginWrite(64, 16);
      std::fill(img.Pix.begin(), img.Pix.end(), static_cast<uint8_t>(i));
      mb.Commit(Clock::now(), 0);
    }
  });
  Clock::time_point last{};
  int seen = 0;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (seen < 500 && Clock::now() < deadline) {
    Mailbox::Picture p;
    if (!mb.Latest(p)) continue;
    ++seen;
    uint8_t v = p.img->Pix[0];
    for (uint8_t b : p.img->Pix) ASSERT_EQ(b, v);
    EXPECT_GE(p.capturedAt, last);
    last = p.capturedAt;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(seen, 500);
}

TEST(Image, ConvertBGRXToRGBA) {
  // Two rows with padding in the source stride.
  uint8_t src[2 * 12] = {10, 20, 30, 0, 1, 2, 3, 77, 0xAA, 0xAA, 0xAA, 0xAA,
                         40, 50, 60, 9, 4, 5, 6, 0,  0xAA, 0xAA, 0xAA, 0xAA};
  Image dst(2, 2);
  convertBGRXToRGBA(src, 12, dst.Pix.data(), dst.Stride, 2, 2);
  std::vector<uint8_t> want = {30, 20, 10, 255, 3, 2, 1, 255, 60, 50, 40, 255, 6, 5, 4, 255};
  EXPECT_EQ(dst.Pix, want);
}

TEST(Image, ConvertBGRXToRGBAEveryWidthMatchesThePerPixelRule) {
  // Widths around the vector lengths (4 and 8 pixels) so that both the vector body and the
  // leftover pixels of a row are checked; the source rows carry padding that must not leak.
  for (int w = 1; w <= 19; ++w) {
    const int h = 3, srcStride = w * 4 + 8;
    std::vector<uint8_t> src(static_cast<size_t>(srcStride) * h);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
    Image dst(w, h);
    convertBGRXToRGBA(src.data(), srcStride, dst.Pix.data(), dst.Stride, w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* s = &src[static_cast<size_t>(y) * srcStride + x * 4];
        const uint8_t* d = &dst.Pix[static_cast<size_t>(y) * dst.Stride + x * 4];
        ASSERT_EQ((std::vector<uint8_t>{d[0], d[1], d[2], d[3]}),
                  (std::vector<uint8_t>{s[2], s[1], s[0], 255}))
            << "w=" << w << " x=" << x << " y=" << y;
      }
    }
  }
}

TEST(Image, BandedConversionMatchesTheSeparatePasses) {
  // Sizes whose rows fill many or few bands, with a partial band at the end; the source has
  // padded rows, or is the picture's own buffer (converted in place). The reduced copy,
  // scaled band by band while rows are still being converted, must equal the scale of the
  // finished picture: odd ratios, a tall picture of few-row bands, an enlargement. So must
  // the copy and hash of a pass that keeps only the copy.
  struct Case {
    int w, h;
    bool inPlace;
    uint64_t seed;
    int rw, rh;  // 0: no reduced copy
  };
  for (auto c : {Case{1, 1, false, 77, 0, 0}, Case{19, 7, false, 77, 40, 15},
                 Case{1920, 1080, false, 77, 480, 270}, Case{1920, 1080, false, 0, 960, 540},
                 Case{1513, 983, false, 77, 756, 491}, Case{2001, 13, true, 77, 1000, 6},
                 Case{3, 25000, false, 77, 1, 6250}, Case{640, 97, true, 77, 213, 32},
                 Case{1001, 701, false, 0, 0, 0}}) {
    const int srcStride = c.w * 4 + 12;
    std::vector<uint8_t> src(static_cast<size_t>(srcStride) * c.h);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    Image want(c.w, c.h), got(c.w, c.h);
    convertBGRXToRGBA(src.data(), srcStride, want.Pix.data(), want.Stride, c.w, c.h);
    Image reduced(c.rw, c.rh);
    std::fill(reduced.Pix.begin(), reduced.Pix.end(), 0xAB);
    Image* wantsReduced = c.rw > 0 ? &reduced : nullptr;
    BandedResult r;
    if (c.inPlace) {
      for (int y = 0; y < c.h; ++y) {
        std::memcpy(got.row(y), src.data() + static_cast<size_t>(y) * srcStride, got.Stride);
      }
      r = convertBGRXToRGBABanded(got.Pix.data(), got.Stride, got, c.seed, wantsReduced);
    } else {
      r = convertBGRXToRGBABanded(src.data(), srcStride, got, c.seed, wantsReduced);
    }
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.rw << "x" << c.rh);
    EXPECT_TRUE(got.Pix == want.Pix);
    EXPECT_EQ(r.Hash.Seed, c.seed);
    if (c.seed != 0) {
      // The source's pixels are hashed, before an in-place conversion changes them.
      EXPECT_EQ(r.Hash.Value, hashPixels(src.data(), srcStride, c.w, c.h, c.seed));
      EXPECT_GT(r.Hash.Took.count(), 0);
    }
    if (c.rw > 0) {
      Image scaled;
      scaleImage(want, scaled, c.rw, c.rh);
      EXPECT_TRUE(reduced.Pix == scaled.Pix);
      EXPECT_GT(r.ReducedTook.count(), 0);
      // Keeping only the copy gives the same hash and the same colours, the copy scaled
      // from the BGRX rows, whose padding bytes are not 255, and converted afterwards. Its
      // alpha is 255 throughout, where the bilinear rounding of other ratios than halves
      // and quarters leaves the scale of the converted picture a little below.
      Image only(c.rw, c.rh);
      std::fill(only.Pix.begin(), only.Pix.end(), 0xCD);
      BandedResult o = hashAndReduceBGRX(src.data(), srcStride, c.w, c.h, c.seed, only);
      for (size_t i = 3; i < scaled.Pix.size(); i += 4) scaled.Pix[i] = 255;
      EXPECT_TRUE(only.Pix == scaled.Pix);
      EXPECT_EQ(o.Hash.Seed, c.seed);
      EXPECT_EQ(o.Hash.Value, r.Hash.Value);
      EXPECT_GT(o.ReducedTook.count(), 0);
    } else {
      EXPECT_EQ(r.ReducedTook.count(), 0);
    }
  }
}

TEST(Image, BandCacheRedoesChangedBandsAndMatchesAWholePass) {
  // A stream's pictures change in a few places at a time. After each change, with the
  // changed rows marked, the cache's pass must give what a pass over the whole source gives:
  // the same hash, the same converted picture, the same copy. Changes at the edges, within
  // one band, across bands, none at all, and a new seed or copy size (everything redone).
  struct Case {
    int w, h, rw, rh;  // 0 × 0: the picture is kept, not a copy
  };
  std::mt19937 rng(5);
  for (auto c : {Case{1920, 1080, 480, 270}, Case{1513, 983, 756, 491}, Case{640, 97, 213, 32},
                 Case{1920, 1080, 96, 54}, Case{1001, 701, 0, 0}, Case{37, 2000, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.rw << "x" << c.rh);
    const int stride = c.w * 4;
    std::vector<uint8_t> src(static_cast<size_t>(stride) * c.h);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    BandCache cache;
    Image out;
    uint64_t seed = 77;
    int rw = c.rw, rh = c.rh;
    const int band = bandRows(c.w), w = c.w, h = c.h;
    struct Change {
      int x0, y0, x1, y1;
    };
    const std::vector<std::vector<Change>> rounds = {
        {},  // the first pass does everything
        {{0, 0, w, 1}},
        {{0, h - 1, w, h}},
        {},  // nothing changed
        {{0, h / 3, w, h / 3 + 2}, {0, h / 2, w, h / 2 + 60}},
        {{0, 5, w, h - 5}},
        {{0, h / 4, w, h / 4 + 1}},  // and the whole source forgotten; then a new seed
        {{0, h / 5, w, h / 5 + 3}},  // and then, with a copy, a new copy size
        {{0, h / 7, w, h / 7 + 9}},
        // Parts of rows: single pixels in the corners, a small patch, and changes in
        // different columns one band apart, whose copy rows read both.
        {{0, 0, 1, 1}, {w - 1, h - 1, w, h}},
        {{w / 2, h / 3, w / 2 + 10, h / 3 + 5}},
        {{0, 3 * band, 10, 4 * band}, {w - 10, 5 * band, w, 6 * band}},
        {{w / 3, band - 1, w / 3 + 300, band + 1}, {w - 300, 2 * band, w - 290, 2 * band + 1}}};
    for (size_t round = 0; round < rounds.size(); ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      if (round == 7) seed = 78;
      if (round == 8 && rw > 0) rw -= 3, rh -= 1;
      cache.Begin(c.w, c.h, seed, rw, rh);
      for (Change d : rounds[round]) {
        d = {std::max(d.x0, 0), std::max(d.y0, 0), std::min(d.x1, w), std::min(d.y1, h)};
        for (int y = d.y0; y < d.y1; ++y) {
          for (int x = d.x0 * 4; x < d.x1 * 4; ++x)
            src[static_cast<size_t>(y) * stride + x] = rng();
        }
        cache.MarkRect(d.x0, d.y0, d.x1, d.y1);
      }
      if (round == 6) {
        for (auto& b : src) b ^= 0x5A;  // a source not kept: every row may differ
        cache.Forget();
        EXPECT_EQ(cache.ChangedRows(), (std::vector<std::pair<int, int>>{{0, c.h}}));
      }
      // The rows to grab again are whole bands covering every marked row.
      const auto spans = cache.ChangedRows();
      for (auto [y0, y1] : spans) {
        EXPECT_EQ(y0 % band, 0);
        EXPECT_TRUE(y1 == c.h || y1 % band == 0);
      }
      for (Change d : rounds[round]) {
        if (std::max(d.x0, 0) >= std::min(d.x1, w)) continue;  // nothing of it in the picture
        for (int y = std::max(d.y0, 0); y < std::min(d.y1, h); ++y) {
          EXPECT_TRUE(std::any_of(spans.begin(), spans.end(),
                                  [&](auto s) { return s.first <= y && y < s.second; }));
        }
      }
      Image whole(c.w, c.h);
      convertBGRXToRGBA(src.data(), stride, whole.Pix.data(), whole.Stride, c.w, c.h);
      if (rw > 0) {
        // The copy alone: the colours of the whole picture's scale, opaque.
        Image wantCopy;
        scaleImage(whole, wantCopy, rw, rh);
        for (size_t i = 3; i < wantCopy.Pix.size(); i += 4) wantCopy.Pix[i] = 255;
        BandedResult got = cache.Reduce(src.data(), stride, out);
        EXPECT_EQ(got.Hash.Seed, seed);
        EXPECT_EQ(got.Hash.Value, hashPixels(src.data(), stride, c.w, c.h, seed));
        EXPECT_TRUE(out.W == rw && out.H == rh && out.Pix == wantCopy.Pix);
      } else {
        out.reset(c.w, c.h);
        BandedResult got = cache.Convert(src.data(), stride, out);
        EXPECT_TRUE(out.Pix == whole.Pix);
        EXPECT_EQ(got.Hash.Seed, seed);
        EXPECT_EQ(got.Hash.Value, hashPixels(src.data(), stride, c.w, c.h, seed));
      }
      // A pass leaves nothing marked.
      EXPECT_TRUE(cache.ChangedRows().empty());
    }
  }
}

TEST(Image, HashDependsOnSeedAndContent) {
  Image a(16, 16), b(16, 16);
  EXPECT_EQ(hashImage(a, 1), hashImage(b, 1));
  EXPECT_NE(hashImage(a, 1), hashImage(a, 2));
  b.Pix[100] = 1;
  EXPECT_NE(hashImage(a, 1), hashImage(b, 1));
  // Only the pixels count, not the bytes between rows; every pixel does, in any tile.
  Image c(600, 300);
  for (size_t i = 0; i < c.Pix.size(); ++i) c.Pix[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  const int stride = c.Stride + 36;
  std::vector<uint8_t> padded(static_cast<size_t>(stride) * c.H, 0xEE);
  for (int y = 0; y < c.H; ++y) {
    std::memcpy(padded.data() + static_cast<size_t>(y) * stride, c.row(y), c.Stride);
  }
  const uint64_t want = hashImage(c, 9);
  EXPECT_EQ(hashPixels(padded.data(), stride, c.W, c.H, 9), want);
  padded[static_cast<size_t>(stride) * 200 - 1] ^= 1;
  EXPECT_EQ(hashPixels(padded.data(), stride, c.W, c.H, 9), want);
  for (auto [x, y] : {std::pair{0, 0}, {599, 150}, {300, 299}}) {
    auto& byte = padded[static_cast<size_t>(y) * stride + x * 4 + 3];
    byte ^= 1;
    EXPECT_NE(hashPixels(padded.data(), stride, c.W, c.H, 9), want) << x << "," << y;
    byte ^= 1;
  }
}

TEST(Image, ScaleHalvesAFlatPicture) {
  Image src(64, 32);
  for (size_t i = 0; i < src.Pix.size(); i += 4) {
    src.Pix[i] = 200;
    src.Pix[i + 1] = 100;
    src.Pix[i + 2] = 50;
    src.Pix[i + 3] = 255;
  }
  Image dst;
  scaleImage(src, dst, 32, 16);
  ASSERT_EQ(dst.W, 32);
  ASSERT_EQ(dst.H, 16);
  for (size_t i = 0; i < dst.Pix.size(); i += 4) {
    ASSERT_EQ(dst.Pix[i], 200);
    ASSERT_EQ(dst.Pix[i + 1], 100);
    ASSERT_EQ(dst.Pix[i + 2], 50);
  }
  const uint8_t* buf = dst.Pix.data();
  scaleImage(src, dst, 32, 16);
  EXPECT_EQ(dst.Pix.data(), buf);  // same size: buffer reused
}

}  // namespace
}  // namespace sd::capture
