// Screen pipeline components beside the bare library calls they wrap, measured in the same
// run: hash, scale, JPEG, tile batch, MIT-SHM grab + conversion + mailbox commit, mailbox
// hand-over; plus the capture thread's CPU share with a changing and with a still screen.
// "allocs" counts heap allocations (malloc and operator new, every thread) per iteration.

#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <malloc.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xxhash.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "desktop_picture.h"
#include "screen/image.h"
#include "screen/jpeg_encoder.h"
#include "screen/mailbox.h"
#include "screen/x11_capture.h"
#include "screen/x11_display.h"
#include "xvfb.h"

// --- allocation counting: every malloc of the process goes through here ---
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
namespace {
// Starts from a constant initialiser, so it is usable by allocations made before main. Relaxed
// increments are enough because only the total is read and no other data is published through it.
std::atomic<uint64_t> gAllocs{0};
}
// Defining malloc in the program takes the place of the C library's symbol, and the default
// operator new arrives here too. The memory still comes from the library's own heap through
// __libc_malloc, so the ordinary free can release it. Nothing in these wrappers may allocate, or
// they would call themselves.
extern "C" void* malloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
// Counts one per call, whether the block grows in place, moves or is new.
extern "C" void* realloc(void* p, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void* memalign(size_t a, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
// Reports failure through its return value, not errno, so the null result is turned into a nonzero
// code here.
extern "C" int posix_memalign(void** out, size_t a, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(a, n);
  return *out ? 0 : 12;
}
extern "C" void* aligned_alloc(size_t a, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}

namespace {

using namespace sd;

// Counts allocations between construction and report().
struct AllocCounter {
  // Taken at construction, so an AllocCounter must be created after the warm-up calls and right
  // before the timed loop; otherwise setup allocations are charged to the iterations.
  uint64_t start = gAllocs.load();
  void report(benchmark::State& st) {
    // kAvgIterations divides the difference by the iteration count: 300 allocations over 100
    // iterations show as 3. Call it straight after the loop, since later allocations would be
    // counted too.
    st.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocs.load() - start),
                                               benchmark::Counter::kAvgIterations);
  }
};

// Both pictures are built on the first call and kept, because the library may call a benchmark
// function several times while it settles on an iteration count. The width alone selects: anything
// but 1920 gets the 2560x1440 picture, so a new size needs a new static here.
const Image& picture(int w, int /*h*/) {
  static Image p1080 = testing::desktopPicture(1920, 1080);
  static Image p1440 = testing::desktopPicture(2560, 1440);
  return w == 1920 ? p1080 : p1440;
}

#define SIZES ->Args({1920, 1080})->Args({2560, 1440})

// --- memory copy: the floor for any full-picture pass ---
void BM_MemcpyBare(benchmark::State& st) {
  const Image& src = picture(int(st.range(0)), int(st.range(1)));
  std::vector<uint8_t> dst(src.Pix.size());
  for (auto _ : st) {
    std::memcpy(dst.data(), src.Pix.data(), src.Pix.size());
    // Makes the compiler treat dst as read, so the copy cannot be dropped as a dead store.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyBare) SIZES->Unit(benchmark::kMillisecond);

// --- hash ---
void BM_HashBare(benchmark::State& st) {
  const Image& src = picture(int(st.range(0)), int(st.range(1)));
  for (auto _ : st) {
    benchmark::DoNotOptimize(XXH3_64bits_withSeed(src.Pix.data(), src.Pix.size(), 42));
  }
}
BENCHMARK(BM_HashBare) SIZES->Unit(benchmark::kMillisecond);

void BM_HashImage(benchmark::State& st) {
  const Image& src = picture(int(st.range(0)), int(st.range(1)));
  AllocCounter a;
  // Uses the same pictures and seed as BM_HashBare, so the difference between the two is the
  // wrapper's cost.
  for (auto _ : st) benchmark::DoNotOptimize(hashImage(src, 42));
  a.report(st);
}
BENCHMARK(BM_HashImage) SIZES->Unit(benchmark::kMillisecond);

// --- scale ÷2, ÷4 ---
void BM_ScaleBare(benchmark::State& st) {
  const Image& src = picture(int(st.range(0)), int(st.range(1)));
  int div = int(st.range(2));
  // The registered sizes divide exactly: 1920x1080 by 4 gives 480x270, and 2560x1440 by 4 gives
  // 640x360.
  Image dst(src.W / div, src.H / div);
  for (auto _ : st) {
    // The pictures are RGBA, but the filter treats the four byte channels alike, so the channel
    // order in the function's name does not matter.
    libyuv::ARGBScale(src.Pix.data(), src.Stride, src.W, src.H, dst.Pix.data(), dst.Stride, dst.W,
                      dst.H, libyuv::kFilterBilinear);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScaleBare)
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 4})
    ->Args({2560, 1440, 2})
    ->Args({2560, 1440, 4})
    ->Unit(benchmark::kMillisecond);

void BM_ScaleImage(benchmark::State& st) {
  const Image& src = picture(int(st.range(0)), int(st.range(1)));
  int div = int(st.range(2));
  Image dst;
  // dst starts empty, so this untimed call takes the first-use sizing before the counter starts.
  scaleImage(src, dst, src.W / div, src.H / div);
  AllocCounter a;
  for (auto _ : st) {
    scaleImage(src, dst, src.W / div, src.H / div);
    benchmark::ClobberMemory();
  }
  a.report(st);
}
BENCHMARK(BM_ScaleImage)
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 4})
    ->Args({2560, 1440, 2})
    ->Args({2560, 1440, 4})
    ->Unit(benchmark::kMillisecond);

// --- JPEG at qualities 20/40/50, tile batch ---
#define JPEG_ARGS \
  ->Args({1920, 1080, 20})->Args({1920, 1080, 40})->Args({1920, 1080, 50})->Args({2560, 1440, 40})

void BM_JPEGBare(benchmark::State& st) {
  const Image& src = picture(int(st.range(0)), int(st.range(1)));
  tjhandle tj = tjInitCompress();
  // The worst-case JPEG size for these dimensions and this subsampling. TJFLAG_NOREALLOC below
  // forbids the library to grow the buffer, so it must be this large from the start.
  unsigned long cap = tjBufSize(src.W, src.H, TJSAMP_420);
  std::vector<unsigned char> buf(cap);
  unsigned long size = 0;
  for (auto _ : st) {
    unsigned char* out = buf.data();
    // The call returns the compressed length through size, so it is put back to the capacity
    // before the next one.
    size = cap;
    tjCompress2(tj, src.Pix.data(), src.W, src.Stride, src.H, TJPF_RGBA, &out, &size, TJSAMP_420,
                int(st.range(2)), TJFLAG_NOREALLOC);
  }
  // Length from the last iteration; picture and quality do not change within a run, so it stands
  // for the others.
  st.counters["bytes"] = double(size);
  tjDestroy(tj);
}
BENCHMARK(BM_JPEGBare) JPEG_ARGS->Unit(benchmark::kMillisecond);

void BM_JPEGEncode(benchmark::State& st) {
  const Image& src = picture(int(st.range(0)), int(st.range(1)));
  encoder::JPEG j;
  j.SetQuality(int(st.range(2)));
  (void)j.Encode(src);  // first call sizes the reusable buffer
  size_t size = 0;
  AllocCounter a;
  for (auto _ : st) size = j.Encode(src)->payload->size();
  a.report(st);
  st.counters["bytes"] = double(size);
}
BENCHMARK(BM_JPEGEncode) JPEG_ARGS->Unit(benchmark::kMillisecond);

void BM_TileBatchEncode(benchmark::State& st) {
  const Image& src = picture(int(st.range(0)), int(st.range(1)));
  encoder::TileBatch t;
  t.SetQuality(int(st.range(2)));
  (void)t.Encode(src);
  AllocCounter a;
  for (auto _ : st) benchmark::DoNotOptimize(t.Encode(src));
  a.report(st);
}
BENCHMARK(BM_TileBatchEncode)
    ->Args({1920, 1080, 40})
    ->Args({2560, 1440, 40})
    ->Unit(benchmark::kMillisecond);

// Times the Submit and Drain pair, one picture in and its result out, at the encoder's default
// quality. The picture is copied into shared ownership once, outside the loop, and the same input
// is submitted each time.
void BM_JPEGSubmitDrain(benchmark::State& st) {
  auto img = std::make_shared<const Image>(picture(1920, 1080));
  encoder::JPEG j;
  auto ctx = Context::background();
  encoder::FrameInput in;
  in.Img = img;
  (void)j.Submit(in);
  (void)j.Drain(*ctx);
  AllocCounter a;
  for (auto _ : st) {
    (void)j.Submit(in);
    benchmark::DoNotOptimize(j.Drain(*ctx));
  }
  a.report(st);
}
BENCHMARK(BM_JPEGSubmitDrain)->Unit(benchmark::kMillisecond);

// --- mailbox hand-over: writer commit + reader take, beside the bare locking it wraps ---
void BM_MailboxBareLocks(benchmark::State& st) {
  std::mutex m;
  int x = 0;
  for (auto _ : st) {
    // Three uncontended lock and unlock pairs, as many as the mailbox calls in one round of
    // BM_MailboxHandover.
    for (int i = 0; i < 3; ++i) {
      std::lock_guard lk(m);
      benchmark::DoNotOptimize(++x);
    }
  }
}
BENCHMARK(BM_MailboxBareLocks);

void BM_MailboxHandover(benchmark::State& st) {
  capture::Mailbox mb;
  capture::Mailbox::Picture p;
  // Untimed rounds of write, commit and take, so that first-use allocations are over before
  // counting starts.
  for (int i = 0; i < 4; ++i) {
    mb.BeginWrite(1920, 1080);
    mb.Commit(capture::Clock::now(), 0);
    mb.Latest(p);
  }
  AllocCounter a;
  for (auto _ : st) {
    mb.BeginWrite(1920, 1080);
    // A fixed time point keeps the cost of reading the clock out of the measurement.
    mb.Commit(capture::Clock::time_point{}, 0);
    benchmark::DoNotOptimize(mb.Latest(p));
  }
  a.report(st);
}
BENCHMARK(BM_MailboxHandover);

// --- BGRX → RGBA conversion beside a plain copy ---
void BM_ConvertBGRX(benchmark::State& st) {
  const Image& src = picture(int(st.range(0)), int(st.range(1)));
  Image dst(src.W, src.H);
  for (auto _ : st) {
    // The source really holds RGBA, but the conversion does the same work whatever the channels
    // mean, so the picture serves as BGRX input.
    convertBGRXToRGBA(src.Pix.data(), src.Stride, dst.Pix.data(), dst.Stride, src.W, src.H);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvertBGRX) SIZES->Unit(benchmark::kMillisecond);

// --- capture: the bare MIT-SHM grab, and grab + conversion + commit as the thread does ---
struct XServer {
  testing::Xvfb x;
  // x is initialised before the body runs, so the display exists by the time xsetroot is started
  // on it.
  XServer(int w, int h) : x(w, h) {
    // Something other than black to grab.
    x.run("xsetroot -solid '#3366aa' >/dev/null 2>&1");
  }
};

XServer& server(int w, int /*h*/) {
  // Both servers start on the first call, whichever size is asked for, and are reused by later
  // benchmarks and repeated runs.
  static XServer s1080(1920, 1080), s1440(2560, 1440);
  return w == 1920 ? s1080 : s1440;
}

void BM_ShmGrabBare(benchmark::State& st) {
  int w = int(st.range(0)), h = int(st.range(1));
  auto& s = server(w, h);
  capture::XConn c;
  capture::ShmSegment seg;
  // The connection must come first because the segment is set up on it, and || keeps that order.
  // Four bytes a pixel makes 8,294,400 bytes for 1920x1080.
  if (!c.ensure(s.x.display()) || !seg.ensure(c.get(), size_t(w) * h * 4)) {
    st.SkipWithError("no X server");
    return;
  }
  for (auto _ : st) {
    // The plane mask ~0u asks for all planes; the server writes the pixels into the shared segment
    // at offset 0.
    auto ck = xcb_shm_get_image(c.get(), c.root(), 0, 0, uint16_t(w), uint16_t(h), ~0u,
                                XCB_IMAGE_FORMAT_Z_PIXMAP, seg.seg(), 0);
    // Waiting for the reply is what makes this a finished grab, not just a queued request. The
    // caller owns the reply and must free it.
    free(xcb_shm_get_image_reply(c.get(), ck, nullptr));
  }
  seg.release(c.get());
}
BENCHMARK(BM_ShmGrabBare) SIZES->Unit(benchmark::kMillisecond);

void BM_GrabConvertCommit(benchmark::State& st) {
  int w = int(st.range(0)), h = int(st.range(1));
  auto& s = server(w, h);
  capture::XConn c;
  capture::ShmSegment seg;
  capture::Mailbox mb;
  capture::Mailbox::Picture p;
  capture::Rect r{0, 0, w, h};
  if (!c.ensure(s.x.display()) || !seg.ensure(c.get(), size_t(w) * h * 4)) {
    st.SkipWithError("no X server");
    return;
  }
  // One round of the capture path. The time is read before the grab, so it marks the start of the
  // capture and also sets the three second deadline. BeginWrite supplies the image, which has to
  // be filled before Commit hands it over.
  auto once = [&] {
    auto at = capture::Clock::now();
    capture::grabRect(c, seg, r, at + std::chrono::seconds(3));
    Image& img = mb.BeginWrite(w, h);
    capture::toRGBA(seg.data(), r, &img, 0);
    mb.Commit(at, 0);
  };
  for (int i = 0; i < 4; ++i) {
    once();
    mb.Latest(p);
  }
  AllocCounter a;
  for (auto _ : st) {
    once();
    mb.Latest(p);  // the reader takes each picture, so the slots keep rotating
  }
  a.report(st);
  seg.release(c.get());
}
BENCHMARK(BM_GrabConvertCommit) SIZES->Unit(benchmark::kMillisecond);

// --- the capture thread's CPU share over 5 s: screen changing every frame, and still ---
double processCPU() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The main thread sleeps through the window, which leaves the capture work as the main user of
// this process's CPU. The picture rate is taken from the drop counter, which works only as long as
// nothing here reads pictures from the source.
void BM_CaptureThreadCPU(benchmark::State& st) {
  bool changing = st.range(0) != 0;
  testing::Xvfb x(1920, 1080);
  auto src = capture::New(x.display());
  capture::Source* mm = src.get();
  pid_t animator = -1;
  for (auto _ : st) {
    if (!src->Start(0)) {
      st.SkipWithError("start failed");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (changing) {
      // Another process repaints the whole screen far more often than 30 times a second.
      animator = fork();
      if (animator == 0) {
        // A separate X client repaints a full-screen window every few milliseconds; its CPU
        // is not ours.
        xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
        xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        uint32_t win = xcb_generate_id(c);
        // The values must follow the order of the mask bits: background pixel, then
        // override-redirect, which keeps a window manager from handling the window.
        uint32_t values[] = {0x000000, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, scr->root, 0, 0, 1920, 1080, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, scr->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, win);
        for (uint32_t i = 0; !xcb_connection_has_error(c); ++i) {
          // The multiplier is odd, so successive values of i give different 24-bit colours: 0
          // gives black and 1 gives 0x3779B1.
          uint32_t rgb = (i * 2654435761u) & 0xFFFFFF;
          xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &rgb);
          // Changing the background pixel does not repaint by itself; the clear does. Zero width
          // and height extend the area to the window's far edges.
          xcb_clear_area(c, 0, win, 0, 0, 0, 0);
          // The round trip flushes the requests and waits until the server has handled them, so
          // repaints cannot pile up.
          free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
          usleep(5000);
        }
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent, which owns those objects.
        _exit(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The baselines are read after the settling sleeps, so the cost of starting the capture and
    // forking is left out.
    uint64_t before = mm->DroppedFrames();
    uint64_t allocsBefore = gAllocs.load();
    double cpu0 = processCPU();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double cpu = processCPU() - cpu0;
    // The elapsed time is measured because a sleep can overrun. With 0.25 s of CPU over 5 s,
    // cpu_pct is 5.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t pictures = mm->DroppedFrames() - before;  // nobody reads: every commit drops one
    st.counters["cpu_pct"] = 100.0 * cpu / secs;
    st.counters["pictures_per_s"] = double(pictures) / secs;
    // With no picture committed in the window the ratio is reported as 0, avoiding a division by
    // zero.
    st.counters["allocs_per_picture"] =
        pictures ? double(gAllocs.load() - allocsBefore) / double(pictures) : 0.0;
    // animator stays -1 in the still run, and kill with -1 would signal every process this user
    // may signal. waitpid then reaps the child so it does not remain a zombie.
    if (animator > 0) {
      kill(animator, SIGKILL);
      waitpid(animator, nullptr, 0);
    }
    src->Stop();
  }
}
// Arg 1 is the changing screen and 0 the still one. A single iteration is enough because each
// already lasts over five seconds and sets the counters itself.
BENCHMARK(BM_CaptureThreadCPU)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
