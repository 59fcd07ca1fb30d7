// The X11 capture source against a private Xvfb: pixels, display indexing, switching,
// output size, snapshots, the still-screen path, announced takes and the loss of the X
// server.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <thread>

#include "platform/x11_connect.h"
#include "screen/x11_capture.h"
#include "xvfb.h"

namespace sd::capture {
namespace {

using namespace std::chrono_literals;

// Draws solid windows on a test X server through a connection of its own.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    c_ = connectX(display);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Painter() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  // A mapped, undecorated window filled with 0xRRGGBB; returns its id.
  uint32_t rect(int x, int y, int w, int h, uint32_t rgb) {
    uint32_t win = xcb_generate_id(c_);
    uint32_t values[] = {rgb, 1};  // background pixel, override-redirect
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, int16_t(x), int16_t(y),
                      uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win);
    sync();
    return win;
  }
  void recolor(uint32_t win, uint32_t rgb) {
    xcb_change_window_attributes(c_, win, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c_, 0, win, 0, 0, 0, 0);
    sync();
  }
  void move(uint32_t win, int x, int y) {
    uint32_t xy[] = {uint32_t(x), uint32_t(y)};
    xcb_configure_window(c_, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
    sync();
  }
  void warp(int x, int y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
    sync();
  }
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

uint32_t pixel(const Image& img, int x, int y) {
  const uint8_t* p = img.row(y) + x * 4;
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// The hash a picture carries: of the pixels as the X server gave them, blue, green, red and
// a padding byte that Xvfb leaves 0.
uint64_t serverHash(const Image& rgba, uint64_t seed) {
  Image bgrx = rgba;
  for (size_t i = 0; i < bgrx.Pix.size(); i += 4) {
    std::swap(bgrx.Pix[i], bgrx.Pix[i + 2]);
    bgrx.Pix[i + 3] = 0;
  }
  return hashImage(bgrx, seed);
}

// Polls Capture until it yields a picture that satisfies `want` (or `within` passes).
Result<Frame> waitFrame(Source& src, int index,
                        const std::function<bool(const Frame&)>& want = nullptr,
                        Clock::duration within = 30s) {
  auto deadline = Clock::now() + within;
  Result<Frame> last = fail(errNoFrameAvailable());
  while (Clock::now() < deadline) {
    last = src.Capture(index);
    if (last && (!want || want(*last))) return last;
    std::this_thread::sleep_for(20ms);
  }
  return last;
}

TEST(X11Capture, KnownContentAtTheRightSize) {
  testing::Xvfb x(640, 480);
  ASSERT_TRUE(x.running());
  Painter paint(x.display());
  ASSERT_TRUE(paint.ok());
  paint.rect(0, 0, 320, 480, 0xFF0000);
  paint.rect(320, 0, 320, 480, 0x0000FF);
  paint.rect(10, 20, 30, 40, 0x00FF00);
  auto src = New(x.display());
  EXPECT_EQ(src->NumDisplays(), 1);
  EXPECT_EQ(*src->DisplayBounds(0), (Rect{0, 0, 640, 480}));
  ASSERT_TRUE(src->Start(0));
  EXPECT_TRUE(src->Start(0));  // already started: nothing happens
  auto f = waitFrame(*src, 0);
  ASSERT_TRUE(f) << f.error().message();
  const Image& img = *f->Img;
  ASSERT_EQ(img.W, 640);
  ASSERT_EQ(img.H, 480);
  EXPECT_EQ(pixel(img, 5, 5), 0xFF0000u);
  EXPECT_EQ(pixel(img, 10, 20), 0x00FF00u);
  EXPECT_EQ(pixel(img, 39, 59), 0x00FF00u);
  EXPECT_EQ(pixel(img, 40, 60), 0xFF0000u);
  EXPECT_EQ(pixel(img, 319, 479), 0xFF0000u);
  EXPECT_EQ(pixel(img, 320, 0), 0x0000FFu);
  EXPECT_EQ(img.row(100)[100 * 4 + 3], 255);  // alpha
  EXPECT_LE(f->CapturedAt, Clock::now());
  src->Stop();
  EXPECT_TRUE(src->Capture(0).error().is(errNoFrameAvailable()));
}

TEST(X11Capture, StillScreenKeepsThePictureAndChangesArrive) {
  testing::Xvfb x(320, 240);
  Painter paint(x.display());
  uint32_t win = paint.rect(0, 0, 320, 240, 0x102030);
  auto src = New(x.display());
  Source* mm = src.get();
  EXPECT_TRUE(src->Capture(0).error().is(errNoFrameAvailable()));  // not started
  ASSERT_TRUE(src->Start(0));
  ASSERT_TRUE(waitFrame(*src, 0));
  // Reports of changes made before the stream started may still bring one more picture.
  std::this_thread::sleep_for(300ms);
  auto a = src->Capture(0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(mm->CheckoutAge().has_value());
  EXPECT_FALSE(mm->CheckoutAge().has_value());
  std::this_thread::sleep_for(500ms);
  auto b = src->Capture(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Img.get(), a->Img.get());  // nothing changed: the same picture
  EXPECT_EQ(b->CapturedAt, a->CapturedAt);
  EXPECT_FALSE(mm->CheckoutAge().has_value());
  EXPECT_EQ(a->Hash.Seed, 0u);  // nobody asked for hashes yet
  // With the reader's seed, later pictures carry their hash.
  src->SetHashSeed(0x5EED);
  paint.recolor(win, 0xA0B0C0);
  auto c = waitFrame(*src, 0, [](const Frame& f) { return pixel(*f.Img, 50, 50) == 0xA0B0C0; });
  ASSERT_TRUE(c);
  EXPECT_GT(c->CapturedAt, a->CapturedAt);
  EXPECT_EQ(c->Hash.Seed, 0x5EEDu);
  EXPECT_EQ(c->Hash.Value, serverHash(*c->Img, 0x5EED));
  EXPECT_EQ(mm->DroppedFrames(), 0u);
}

TEST(X11Capture, AnnouncedTakesGetOneFreshGrabEach) {
  testing::Xvfb x(320, 240);
  // The screen changes every 10 ms throughout.
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    Painter paint(x.display());
    uint32_t win = paint.rect(0, 0, 320, 240, 0);
    for (uint32_t k = 1; painting.load(); ++k) {
      paint.recolor(win, k * 0x010203);
      std::this_thread::sleep_for(10ms);
    }
  });
  struct joiner {
    std::atomic<bool>& on;
    std::thread& th;
    ~joiner() {
      on.store(false);
      th.join();
    }
  } joined{painting, painter};
  auto src = New(x.display());
  Source* pacer = src.get();
  Source* mm = src.get();
  ASSERT_TRUE(src->Start(0));
  auto prev = waitFrame(*src, 0);
  ASSERT_TRUE(prev);
  auto takeAt = [&](Clock::time_point at) {
    std::this_thread::sleep_until(at);
    return src->Capture(0);
  };

  // A reader taking every 200 ms gets a new picture, grabbed shortly before the take, and
  // the stream no longer grabs pictures that nobody takes (at 30 a second it would
  // overwrite about five per take). A busy machine may delay a grab past its take, so a
  // few takes may see the previous picture.
  const uint64_t dropped0 = mm->DroppedFrames();
  int fresh = 0;
  for (int i = 0; i < 8; ++i) {
    auto at = Clock::now() + 200ms;
    pacer->ExpectCapture(at);
    auto f = takeAt(at);
    ASSERT_TRUE(f) << "take " << i;
    if (f->CapturedAt > prev->CapturedAt) {
      ++fresh;
      EXPECT_LT(Clock::now() - f->CapturedAt, 120ms) << "take " << i;
    }
    prev = f;
  }
  EXPECT_GE(fresh, 6);
  EXPECT_LE(mm->DroppedFrames() - dropped0, 4u);

  // A reader late for its announced take still gets a recent picture.
  pacer->ExpectCapture(Clock::now() + 50ms);
  auto late = takeAt(Clock::now() + 400ms);
  ASSERT_TRUE(late);
  EXPECT_LT(Clock::now() - late->CapturedAt, 150ms);

  // So does a reader that took its picture and then stopped announcing.
  auto at = Clock::now() + 50ms;
  pacer->ExpectCapture(at);
  ASSERT_TRUE(takeAt(at));
  auto quiet = takeAt(Clock::now() + 1500ms);
  ASSERT_TRUE(quiet);
  EXPECT_LT(Clock::now() - quiet->CapturedAt, 150ms);
}

TEST(X11Capture, ReducedCopiesAreTheScaleOfTheirPicture) {
  testing::Xvfb x(320, 240);
  Painter paint(x.display());
  uint32_t win = paint.rect(0, 0, 320, 240, 0x102030);
  paint.rect(33, 17, 101, 57, 0xF0E0D0);  // edges that the filter blends
  paint.rect(200, 111, 7, 93, 0x00FF00);
  auto src = New(x.display());
  Source* copier = src.get();
  Source* snap = src.get();
  copier->SetReducedSize(80, 60);  // asked before the start: the first picture has one
  ASSERT_TRUE(src->Start(0));
  auto isCopyOf = [](const Frame& f, int w, int h) {
    Image want;
    scaleImage(*f.Img, want, w, h);
    return f.Reduced.Img && f.Reduced.Img->W == w && f.Reduced.Img->H == h &&
           f.Reduced.Img->Pix == want.Pix;
  };
  auto a = waitFrame(*src, 0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(isCopyOf(*a, 80, 60));
  auto s = snap->CaptureSnapshot(0);
  ASSERT_TRUE(s);
  EXPECT_TRUE(isCopyOf(*s, 80, 60));

  // A new size applies to the pictures grabbed from then on; odd ratios too.
  copier->SetReducedSize(107, 79);
  paint.recolor(win, 0x405060);
  auto b = waitFrame(*src, 0, [](const Frame& f) { return pixel(*f.Img, 300, 5) == 0x405060; });
  ASSERT_TRUE(b);
  EXPECT_TRUE(isCopyOf(*b, 107, 79));

  // No copy when none is asked for, or when the size is not smaller than the picture.
  for (auto [w, h] : {std::pair{0, 0}, std::pair{320, 240}, std::pair{400, 100}}) {
    copier->SetReducedSize(w, h);
    paint.recolor(win, 0x708090 + w);
    auto c =
        waitFrame(*src, 0, [&](const Frame& f) { return pixel(*f.Img, 300, 5) == 0x708090u + w; });
    ASSERT_TRUE(c) << w << "x" << h;
    EXPECT_EQ(c->Reduced.Img, nullptr) << w << "x" << h;
    EXPECT_EQ(snap->CaptureSnapshot(0)->Reduced.Img, nullptr) << w << "x" << h;
  }

  // Once the reader has set its hash seed, pictures come with the copy alone: the copy and
  // the hash are still those of the whole picture, as a reader without a copy gets it.
  src->SetHashSeed(77);
  copier->SetReducedSize(107, 79);
  paint.recolor(win, 0x123456);
  auto plain = New(x.display());
  ASSERT_TRUE(plain->Start(0));
  auto full =
      waitFrame(*plain, 0, [](const Frame& f) { return pixel(*f.Img, 300, 5) == 0x123456; });
  ASSERT_TRUE(full);
  Image want;
  scaleImage(*full->Img, want, 107, 79);
  for (size_t i = 3; i < want.Pix.size(); i += 4) want.Pix[i] = 255;  // a copy alone is opaque
  const uint64_t wantHash = serverHash(*full->Img, 77);
  auto isCopyAlone = [&](const Frame& f) {
    return !f.Img && f.Reduced.Img && f.Reduced.Img->Pix == want.Pix && f.Hash.Seed == 77 &&
           f.Hash.Value == wantHash;
  };
  EXPECT_TRUE(waitFrame(*src, 0, isCopyAlone));
  auto t = snap->CaptureSnapshot(0);
  ASSERT_TRUE(t);
  EXPECT_TRUE(isCopyAlone(*t));

  // A stopped stream forgets the size and the seed: the next run asks for its own.
  copier->SetReducedSize(160, 120);
  src->Stop();
  ASSERT_TRUE(src->Start(0));
  auto d = waitFrame(*src, 0);
  ASSERT_TRUE(d);
  EXPECT_NE(d->Img, nullptr);
  EXPECT_EQ(d->Reduced.Img, nullptr);
}

TEST(X11Capture, PicturesRedoOnlyWhatChangedAndStayWhole) {
  // A stream grabs again only the rows that changed since its last picture, and the rows
  // of the pointer it drew. Each picture must still be the whole display: the hash and the
  // picture or copy of a snapshot grabbed whole. Changes at the top and bottom edges, two
  // far apart, a window moved away; from a source that draws the pointer also the pointer
  // moved, a change under it, the pointer gone to the other monitor and back; for the
  // full-size picture and for the copy alone.
  testing::Xvfb x(1280, 480);
  ASSERT_EQ(x.run("xrandr --setmonitor '*L' 640/169x480/127+0+0 screen >/dev/null"), 0);
  ASSERT_EQ(x.run("xrandr --setmonitor R 640/169x480/127+640+0 none >/dev/null"), 0);
  Painter paint(x.display());
  paint.rect(0, 0, 1280, 480, 0x203040);
  uint32_t top = paint.rect(0, 0, 640, 3, 0xFF0000);
  uint32_t bottom = paint.rect(600, 477, 40, 3, 0x00FF00);
  uint32_t a = paint.rect(10, 60, 50, 5, 0x0000FF);
  uint32_t b = paint.rect(300, 400, 5, 50, 0xFFFF00);
  uint32_t under = paint.rect(380, 280, 60, 60, 0x808080);
  for (bool pointer : {false, true}) {
    SCOPED_TRACE(pointer ? "pointer drawn" : "no pointer");
    auto src = New(x.display(), {.ShowsCursor = pointer});
    EXPECT_EQ(src->ShowsCursor(), pointer);
    ASSERT_EQ(*src->DisplayBounds(0), (Rect{0, 0, 640, 480}));
    src->SetHashSeed(5);
    ASSERT_TRUE(src->Start(0));
    for (bool copyOnly : {false, true}) {
      SCOPED_TRACE(copyOnly ? "copy alone" : "full-size picture");
      src->SetReducedSize(copyOnly ? 213 : 0, copyOnly ? 160 : 0);
      const uint32_t tint = (copyOnly ? 0x10 : 0x20) + (pointer ? 0x40 : 0);
      auto sameAsSnapshot = [&](const char* what) {
        auto s = src->CaptureSnapshot(0);
        ASSERT_TRUE(s) << what;
        auto same = [&](const Frame& f) {
          return f.Hash.Seed == 5 && f.Hash.Value == s->Hash.Value && !f.Img == copyOnly;
        };
        auto f = waitFrame(*src, 0, same, 5s);
        ASSERT_TRUE(f && same(*f)) << what;
        if (copyOnly) {
          EXPECT_TRUE(f->Reduced.Img->Pix == s->Reduced.Img->Pix) << what;
        } else {
          EXPECT_TRUE(f->Img->Pix == s->Img->Pix) << what;
        }
      };
      paint.recolor(top, 0xFF0000 + tint);
      sameAsSnapshot("top edge");
      paint.recolor(bottom, 0x00FF00 + tint);
      sameAsSnapshot("bottom edge");
      paint.recolor(a, 0x0000FF - tint);
      paint.recolor(b, 0xFFFF00 + tint);
      sameAsSnapshot("two far apart");
      paint.move(a, copyOnly ? 10 : 500, copyOnly ? 60 : 300);
      sameAsSnapshot("moved");
      if (!pointer) continue;
      paint.warp(100, 100);
      sameAsSnapshot("pointer moved");
      paint.warp(400, 300);
      sameAsSnapshot("pointer moved again");
      paint.recolor(under, 0x808080 + tint);
      sameAsSnapshot("changed under the pointer");
      paint.warp(900, 100);
      sameAsSnapshot("pointer on the other monitor");
      paint.warp(20, 470);
      sameAsSnapshot("pointer back at the bottom edge");
    }
  }
}

TEST(X11Capture, MonitorsSwitchingAndOutputSize) {
  testing::Xvfb x(1280, 480);
  // Left: the screen's own output; right: the primary, smaller than the screen's height.
  ASSERT_EQ(x.run("xrandr --setmonitor L 640/169x480/127+0+0 screen >/dev/null"), 0);
  ASSERT_EQ(x.run("xrandr --setmonitor '*R' 600/159x400/106+640+0 none >/dev/null"), 0);
  Painter paint(x.display());
  paint.rect(0, 0, 640, 480, 0xFF0000);
  paint.rect(640, 0, 640, 480, 0x0000FF);
  auto src = New(x.display());
  ASSERT_EQ(src->NumDisplays(), 2);
  EXPECT_EQ(*src->DisplayBounds(0), (Rect{640, 0, 1240, 400}));  // primary first
  EXPECT_EQ(*src->DisplayBounds(1), (Rect{0, 0, 640, 480}));
  for (int bad : {2, -1}) {
    auto r = src->DisplayBounds(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "capture: display " + std::to_string(bad) + " out of range");
  }
  EXPECT_EQ(src->Start(2).error().message(), "capture: display 2 out of range");

  ASSERT_TRUE(src->Start(0));
  auto f = waitFrame(*src, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Img->W, 600);
  EXPECT_EQ(f->Img->H, 400);
  EXPECT_EQ(pixel(*f->Img, 0, 0), 0x0000FFu);

  // Switching: the first call asks for the new display, and the first picture handed out
  // afterwards is of that display.
  auto sw = src->Capture(1);
  ASSERT_FALSE(sw);
  EXPECT_TRUE(sw.error().is(errNoFrameAvailable()));
  auto g = waitFrame(*src, 1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Img->W, 640);
  EXPECT_EQ(g->Img->H, 480);
  EXPECT_EQ(pixel(*g->Img, 600, 10), 0xFF0000u);
  EXPECT_EQ(src->Capture(2).error().message(), "capture: display 2 out of range");

  // Output size: a wish larger than the display gives the display's size; one that fits is
  // scaled to; (0, 0) is the display's size again.
  Source* scaler = src.get();
  src->SetHashSeed(3);
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {{5000, 5000, 640, 480},
               {700, 300, 640, 480},
               {320, 240, 320, 240},
               {0, 0, 640, 480},
               {160, 120, 160, 120}};
  for (const auto& c : cases) {
    EXPECT_TRUE(scaler->SetOutputSize(c.w, c.h));  // the X11 source scales
    auto s = waitFrame(
        *src, 1, [&](const Frame& fr) { return fr.Img->W == c.wantW && fr.Img->H == c.wantH; });
    ASSERT_TRUE(s) << c.w << "x" << c.h;
    EXPECT_EQ(pixel(*s->Img, c.wantW / 2, c.wantH / 2), 0xFF0000u);
    if (c.wantW != 640) {  // a new size: grabbed, scaled and hashed since the seed was set
      EXPECT_EQ(s->Hash.Seed, 3u);
      EXPECT_EQ(s->Hash.Value, serverHash(*s->Img, 3));
    }
    // Every picture handed out from now on has this size.
    for (int i = 0; i < 3; ++i) {
      auto again = src->Capture(1);
      if (again) {
        EXPECT_EQ(again->Img->W, c.wantW);
      }
    }
  }
}

TEST(X11Capture, MonitorChangesAreSeenWithinASecond) {
  testing::Xvfb x(1280, 480);
  auto src = New(x.display());
  ASSERT_EQ(src->NumDisplays(), 1);
  EXPECT_EQ(*src->DisplayBounds(0), (Rect{0, 0, 1280, 480}));
  // Adding a monitor sends no RandR event; the list is read again after a second.
  ASSERT_EQ(x.run("xrandr --setmonitor '*R' 600/159x400/106+640+0 none >/dev/null"), 0);
  auto deadline = Clock::now() + 3s;
  while (src->NumDisplays() != 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(src->NumDisplays(), 2);
  EXPECT_EQ(*src->DisplayBounds(0), (Rect{640, 0, 1240, 400}));
}

TEST(X11Capture, SwitchRefusesPicturesOfTheOldDisplay) {
  // Two monitors of the same size, so only the generation can tell their pictures apart.
  testing::Xvfb x(1280, 480);
  ASSERT_EQ(x.run("xrandr --setmonitor '*A' 640/169x480/127+0+0 screen >/dev/null"), 0);
  ASSERT_EQ(x.run("xrandr --setmonitor B 640/169x480/127+640+0 none >/dev/null"), 0);
  Painter paint(x.display());
  uint32_t left = paint.rect(0, 0, 640, 480, 0x111111);
  paint.rect(640, 0, 640, 480, 0x0000FF);
  auto src = New(x.display());
  ASSERT_TRUE(src->Start(0));
  ASSERT_TRUE(waitFrame(*src, 0));
  // Keep the old display changing while switching back and forth.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    Painter p(x.display());
    for (uint32_t i = 0; !stop; ++i) {
      p.recolor(left, 0x100000 + (i % 200));
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int round = 0; round < 6; ++round) {
    int idx = round % 2 == 0 ? 1 : 0;
    auto f = waitFrame(*src, idx);
    ASSERT_TRUE(f);
    uint32_t px = pixel(*f->Img, 320, 240);
    if (idx == 1) {
      EXPECT_EQ(px, 0x0000FFu) << "round " << round;
    } else {
      EXPECT_EQ(px & 0xFF0000u, 0x100000u) << "round " << round;
    }
  }
  stop = true;
  churn.join();
}

TEST(X11Capture, SnapshotAndCursor) {
  testing::Xvfb x(320, 240);
  Painter paint(x.display());
  paint.rect(0, 0, 320, 240, 0xFFFFFF);
  auto src = New(x.display());
  EXPECT_FALSE(src->ShowsCursor());
  Source* snap = src.get();
  EXPECT_TRUE(snap->CaptureSnapshot(0).error().is(errNoFrameAvailable()));  // not started
  ASSERT_TRUE(src->Start(0));
  EXPECT_EQ(snap->CaptureSnapshot(3).error().message(), "capture: display 3 out of range");
  src->SetHashSeed(11);
  auto s = snap->CaptureSnapshot(0);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Img->W, 320);
  EXPECT_EQ(pixel(*s->Img, 100, 100), 0xFFFFFFu);
  EXPECT_LE(s->CapturedAt, Clock::now());
  EXPECT_EQ(s->Hash.Seed, 11u);
  EXPECT_EQ(s->Hash.Value, serverHash(*s->Img, 11));
  // A stopped stream forgets the seed: the next run brings its own.
  src->Stop();
  ASSERT_TRUE(src->Start(0));
  auto unseeded = snap->CaptureSnapshot(0);
  ASSERT_TRUE(unseeded);
  EXPECT_EQ(unseeded->Hash.Seed, 0u);

  // Only a source made to show the pointer draws it.
  paint.warp(100, 100);
  auto drawing = New(x.display(), {.ShowsCursor = true});
  EXPECT_TRUE(drawing->ShowsCursor());
  ASSERT_TRUE(drawing->Start(0));
  auto withCursor = drawing->CaptureSnapshot(0);
  auto without = snap->CaptureSnapshot(0);
  ASSERT_TRUE(withCursor);
  ASSERT_TRUE(without);
  int changed = 0, changedWithout = 0;
  for (int y = 80; y < 120; ++y) {
    for (int xx = 80; xx < 120; ++xx) {
      changed += pixel(*withCursor->Img, xx, y) != 0xFFFFFFu;
      changedWithout += pixel(*without->Img, xx, y) != 0xFFFFFFu;
    }
  }
  EXPECT_GT(changed, 10) << "the pointer is drawn into the picture";
  EXPECT_EQ(changedWithout, 0) << "no pointer where it is not asked for";
  EXPECT_EQ(pixel(*withCursor->Img, 300, 200), 0xFFFFFFu);
}

TEST(X11Capture, SnapshotsReuseImagesOnceReleased) {
  // A snapshot is made in the images of an earlier one that its reader has let go of, never
  // in one that a reader still holds; reused images hold the new picture, whole. For the
  // full-size picture alone, with its reduced copy, and for the copy alone.
  testing::Xvfb x(320, 240);
  Painter paint(x.display());
  uint32_t back = paint.rect(0, 0, 320, 240, 0x000000);
  paint.rect(40, 40, 40, 40, 0xF0E0D0);
  auto src = New(x.display());
  ASSERT_TRUE(src->Start(0));
  struct Case {
    const char* name;
    int reducedW, reducedH;
    uint64_t seed;
    bool full, copy;
  } cases[] = {{"full-size", 0, 0, 0, true, false},
               {"with copy", 80, 60, 0, true, true},
               {"copy alone", 80, 60, 9, false, true}};
  uint32_t colour = 0x102030;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    src->SetReducedSize(c.reducedW, c.reducedH);
    src->SetHashSeed(c.seed);
    auto fresh = [&] {
      colour += 0x010101;
      paint.recolor(back, colour);
      return src->CaptureSnapshot(0);
    };
    // The whole picture of the screen as painted last.
    auto check = [&](const Result<Frame>& f, uint32_t want, const char* what) {
      ASSERT_TRUE(f) << what;
      ASSERT_EQ(f->Img != nullptr, c.full) << what;
      ASSERT_EQ(f->Reduced.Img != nullptr, c.copy) << what;
      if (c.full) {
        EXPECT_EQ(pixel(*f->Img, 0, 0), want) << what;
        EXPECT_EQ(pixel(*f->Img, 319, 239), want) << what;
        EXPECT_EQ(pixel(*f->Img, 60, 60), 0xF0E0D0u) << what;
      }
      if (c.full && c.copy) {
        Image scaled;
        scaleImage(*f->Img, scaled, c.reducedW, c.reducedH);
        EXPECT_TRUE(f->Reduced.Img->Pix == scaled.Pix) << what;
      } else if (c.copy) {
        EXPECT_EQ(pixel(*f->Reduced.Img, 2, 2), want) << what;
        EXPECT_EQ(pixel(*f->Reduced.Img, 79, 59), want) << what;
        EXPECT_EQ(pixel(*f->Reduced.Img, 15, 15), 0xF0E0D0u) << what;
        EXPECT_EQ(f->Hash.Seed, c.seed) << what;
      }
    };
    auto pix = [](const std::shared_ptr<const Image>& img) {
      return img ? img->Pix.data() : nullptr;
    };

    auto first = fresh();
    check(first, colour, "first");
    const uint8_t* firstImg = pix(first->Img);
    const uint8_t* firstCopy = pix(first->Reduced.Img);
    const uint64_t firstHash = first->Hash.Value;
    first = fail(errNoFrameAvailable());  // released
    // Blocks of the same sizes, held meanwhile, take the memory of the released images if
    // the source gave it back to the allocator: only a kept image can come back.
    std::vector<uint8_t> blockImg(static_cast<size_t>(320) * 240 * 4, 1);
    std::vector<uint8_t> blockCopy(static_cast<size_t>(c.reducedW) * c.reducedH * 4, 1);

    auto second = fresh();
    const uint32_t secondColour = colour;
    check(second, secondColour, "second");
    EXPECT_EQ(pix(second->Img), firstImg);
    EXPECT_EQ(pix(second->Reduced.Img), firstCopy);
    if (c.seed != 0) {
      EXPECT_NE(second->Hash.Value, firstHash);
    }

    // While the second is held, the third gets images of its own and leaves it as it was.
    auto third = fresh();
    check(third, colour, "third");
    if (c.full) {
      EXPECT_NE(pix(third->Img), pix(second->Img));
    }
    if (c.copy) {
      EXPECT_NE(pix(third->Reduced.Img), pix(second->Reduced.Img));
    }
    check(second, secondColour, "second, still held");
  }
}

TEST(X11Capture, LostXServerIsRetriedAndRecovers) {
  testing::Xvfb x(320, 240);
  Painter* paint = new Painter(x.display());
  paint->rect(0, 0, 320, 240, 0x00FF00);
  delete paint;
  auto src = New(x.display());
  ASSERT_TRUE(src->Start(0));
  ASSERT_TRUE(waitFrame(*src, 0));
  x.kill();
  // Errors, never a crash; the display list is empty meanwhile.
  int errors = 0;
  for (int i = 0; i < 30; ++i) {
    auto r = src->Capture(0);
    if (!r) ++errors;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(errors, 0);
  EXPECT_EQ(src->NumDisplays(), 0);
  EXPECT_FALSE(src->CaptureSnapshot(0));
  ASSERT_TRUE(x.restart());
  Painter again(x.display());
  again.rect(0, 0, 320, 240, 0xFF00FF);
  auto f = waitFrame(*src, 0, [](const Frame& fr) { return pixel(*fr.Img, 5, 5) == 0xFF00FF; });
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(src->NumDisplays(), 1);
  src->Stop();
}

}  // namespace
}  // namespace sd::capture
