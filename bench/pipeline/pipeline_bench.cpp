// End-to-end pipeline benchmark, driven by bench/run-pipeline-bench.
//
//   sorvel_pipeline_bench paint --display :N [--hz 60] [--scene block|scroll]
//       Puts a desktop-like picture on the X screen, then changes it `hz` times a second
//       until killed (a separate process, so its cost is not the client's): a moving block
//       ("block"), or the whole picture but a top and bottom band scrolled up by 4 rows a
//       tick, like a page of text being read ("scroll").
//
//   sorvel_pipeline_bench run --display :N --relay HOST:PORT --out FILE
//       [--codec jpeg|tilebatch|h264] [--level L] [--warmup S] [--seconds S] [--bare N]
//       [--webrtc 1] [--qvideo-send 1]
//       Builds the client as the program does (NewApp with SORVEL_VERBOSE_METRICS=3, so the
//       per-event trace goes to standard error), joins the reference service, approves
//       sharing the way the window's binding does, holds the quality level, and measures the
//       process's CPU time over the window. Afterwards it measures the bare cost of one
//       picture (MIT-SHM grab and conversion, hash, scale, encode) on this thread: back to
//       back ("bare"), and once more with the level's interval slept between pictures, as
//       the client works ("bare_paced"). For H.264 the encode is RGBA -> I420 and libx264
//       (as the client's encoder does it, through the encoder object), its CPU counted for
//       the whole process, and it is measured once more with the other encoder thread
//       count, 1 or 2 ("bare_other_threads"). Writes one JSON object to FILE.

#include <sys/resource.h>
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "desktop_picture.h"
#include "screen/jpeg_encoder.h"
#include "screen/vt_encoder.h"
#include "screen/x11_display.h"
#include "test_platform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> parseArgs(int argc, char** argv, int from) {
  std::map<std::string, std::string> a;
  for (int i = from; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.starts_with("--")) a[k.substr(2)] = argv[i + 1];
  }
  return a;
}

double cpuSeconds(int who) {
  rusage r{};
  getrusage(who, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds of this process's threads, summed by thread name (scheduler statistics, in
// nanoseconds, not clock ticks).
std::map<std::string, double> threadCPUByName() {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm"), stat(t.path() / "schedstat");
    std::string name;
    double ns = 0;
    if (std::getline(comm, name) && (stat >> ns)) out[name] += ns / 1e9;
  }
  return out;
}

double loadAvg() {
  double l[3] = {0, 0, 0};
  getloadavg(l, 3);
  return l[0];
}

// --- painter ---

void putImage(xcb_connection_t* c, xcb_screen_t* s, const sd::Image& img, int sx, int sy, int w,
              int h, int dx, int dy, xcb_gcontext_t gc) {
  // In strips, so every request stays well inside the server's request size.
  const int rows = std::max(1, (1 << 20) / (w * 4));
  std::vector<uint8_t> buf;
  for (int y = 0; y < h; y += rows) {
    int n = std::min(rows, h - y);
    buf.resize(size_t(w) * n * 4);
    for (int r = 0; r < n; ++r) {
      const uint8_t* src = img.row((sy + y + r) % img.H);
      uint8_t* d = buf.data() + size_t(r) * w * 4;
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = src + ((sx + x) % img.W) * 4;
        d[x * 4] = p[2];
        d[x * 4 + 1] = p[1];
        d[x * 4 + 2] = p[0];
        d[x * 4 + 3] = 0;
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, uint16_t(w), uint16_t(n), int16_t(dx),
                  int16_t(dy + y), 0, 24, uint32_t(buf.size()), buf.data());
  }
}

int paint(const std::map<std::string, std::string>& a) {
  std::string display = a.count("display") ? a.at("display") : "";
  int hz = a.count("hz") ? std::stoi(a.at("hz")) : 60;
  const bool scroll = a.count("scene") && a.at("scene") == "scroll";
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "paint: cannot connect to %s\n", display.c_str());
    return 1;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  int W = s->width_in_pixels, H = s->height_in_pixels;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  sd::Image desk = sd::testing::desktopPicture(W, H, 7);
  putImage(c, s, desk, 0, 0, W, H, 0, 0, gc);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::fprintf(stdout, "paint: ready %dx%d\n", W, H);
  std::fflush(stdout);
  if (hz <= 0) {
    for (;;) std::this_thread::sleep_for(1h);
  }
  // A moving block of the picture, shifted every tick: every tick changes the screen.
  const int bw = std::min(640, W), bh = std::min(400, H);
  auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
  auto next = Clock::now();
  const int band = std::min(100, H / 4);
  for (int k = 0;; ++k) {
    if (scroll) {
      putImage(c, s, desk, 0, band + k * 4, W, H - 2 * band, 0, band, gc);
    } else {
      int dx = (k * 37) % std::max(1, W - bw), dy = (k * 23) % std::max(1, H - bh);
      putImage(c, s, desk, (k * 11) % W, (k * 7) % H, bw, bh, dx, dy, gc);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 1;
    next += period;
    std::this_thread::sleep_until(next);
  }
}

// --- the bare cost of one picture ---

// `gap` is slept before each picture: caches, TLB and branch history then cool down
// between pictures as they do in a client that sends a few pictures a second.
double percentileMs(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (v.size() * size_t(p) + 99) / 100;
  return v[std::min(v.size(), std::max<size_t>(i, 1)) - 1];
}

// One picture through the H.264 encoder object (RGBA -> I420, libx264, the unit out).
struct h264Bare {
  std::unique_ptr<sd::encoder::Encoder> enc;
  uint64_t seq = 0;
  size_t bytes = 0;
  std::vector<double> latencyMs;

  sd::Status encode(const std::shared_ptr<const sd::Image>& img) {
    sd::encoder::FrameInput in;
    in.Img = img;
    in.CaptureSeq = seq++;
    auto t0 = Clock::now();
    if (auto st = enc->async()->Submit(in); !st) return st;
    auto units = enc->async()->Drain(*sd::Context::background());
    if (!units) return sd::fail(units.error());
    latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    for (auto& u : *units) bytes += u.Payload->size();
    return {};
  }
};

nlohmann::json bare(const std::string& display, int sendDiv, int quality, int n,
                    Clock::duration gap, const std::string& codec = "jpeg",
                    int threads = sd::encoder::H264Options{}.threads) {
  sd::capture::XConn conn;
  sd::capture::ShmSegment seg;
  if (!conn.ensure(display) || !sd::capture::rootIsBGRX(conn)) return {{"error", "no X server"}};
  auto mons = sd::capture::listMonitors(conn, Clock::now() + 3s);
  if (mons.empty()) return {{"error", "no monitor"}};
  auto r = mons[0];
  if (!seg.ensure(conn.get(), size_t(r.Dx()) * r.Dy() * 4)) return {{"error", "no MIT-SHM"}};
  auto shared = std::make_shared<sd::Image>(r.Dx(), r.Dy());
  sd::Image& img = *shared;
  sd::Image scaled;
  auto jpeg = sd::encoder::NewJPEG();
  jpeg->SetQuality(quality);
  h264Bare h264;
  if (codec == "h264") {
    sd::encoder::H264Options opts;
    opts.threads = threads;
    auto made = sd::encoder::newVTEncoder(r.Dx(), r.Dy(), sd::kH264BitRate, opts);
    if (!made) return {{"error", made.error().message()}};
    h264.enc = std::move(*made);
  }
  double grab = 0, hash = 0, scale = 0, encode = 0;
  uint64_t sink = 0;
  size_t bytes = 0;
  for (int i = -3; i < n; ++i) {  // three rounds warm the buffers up
    if (gap > Clock::duration::zero()) std::this_thread::sleep_for(gap);
    double t0 = threadCPU();
    if (sd::capture::grabRect(conn, seg, r, Clock::now() + 3s) != sd::capture::kCodeOK) {
      return {{"error", "grab failed"}};
    }
    sd::capture::toRGBA(seg.data(), r, &img, 0);  // then hashed on its own
    double t1 = threadCPU();
    sink ^= sd::hashImage(img, 0x9E3779B97F4A7C15ull);
    double t2 = threadCPU();
    const sd::Image* in = &img;
    if (sendDiv > 1) {
      sd::scaleImage(img, scaled, r.Dx() / sendDiv, r.Dy() / sendDiv);
      in = &scaled;
    }
    double t3 = threadCPU(), t4 = t3;
    if (h264.enc) {
      // The encoder's threads (when it has more than one) count too.
      double p0 = cpuSeconds(RUSAGE_SELF);
      if (auto st = h264.encode(shared); !st) return {{"error", st.error().message()}};
      t4 = t3 + cpuSeconds(RUSAGE_SELF) - p0;
    } else {
      auto e = jpeg->Encode(*in);
      t4 = threadCPU();
      if (!e) return {{"error", e.error().message()}};
      if (i >= 0) bytes += e->payload->size();
    }
    if (i < 0) {
      h264.bytes = 0;  // the warm-up rounds count nowhere
      h264.latencyMs.clear();
      continue;
    }
    grab += t1 - t0;
    hash += t2 - t1;
    scale += t3 - t2;
    encode += t4 - t3;
  }
  if (h264.enc) {
    bytes = h264.bytes;
    (void)h264.enc->Close();
  }
  auto ms = [n](double s) { return s * 1000.0 / n; };
  return {{"grab_convert_ms", ms(grab)},
          {"hash_ms", ms(hash)},
          {"scale_ms", ms(scale)},
          {"encode_ms", ms(encode)},
          {"total_ms", ms(grab + hash + scale + encode)},
          {"jpeg_bytes", bytes / size_t(n)},
          {"rounds", n},
          {"encode_latency_ms_p50", percentileMs(h264.latencyMs, 50)},
          {"encode_latency_ms_p95", percentileMs(h264.latencyMs, 95)},
          {"threads", threads},
          {"check", sink & 1}};
}

// --- the client ---

int run(const std::map<std::string, std::string>& a) {
  auto arg = [&](const char* k, const char* def) {
    auto it = a.find(k);
    return it == a.end() ? std::string(def) : it->second;
  };
  const std::string display = arg("display", "");
  const std::string codec = arg("codec", "jpeg");
  const int level = std::stoi(arg("level", "1"));
  const double warmup = std::stod(arg("warmup", "5"));
  const double seconds = std::stod(arg("seconds", "20"));
  const int bareRounds = std::stoi(arg("bare", "60"));

  std::map<std::string, std::string> vars = {{"DISPLAY", display},
                                             {"SORVEL_RELAY_HOST", arg("relay", "")},
                                             {"SORVEL_VERBOSE_METRICS", "3"},
                                             {"SORVEL_FORCE_CODEC", codec}};
  // --webrtc 1: the H.264 stream also goes to the reference operator's WebRTC peer.
  if (arg("webrtc", "0") == "1") vars.emplace("SORVEL_WEBRTC", "1");
  // Notarised recording on: the notary's switches and a recording folder of the run.
  const bool record = !arg("notary-url", "").empty();
  if (record) {
    vars["SORVEL_NOTARY_URL"] = arg("notary-url", "");
    vars["SORVEL_NOTARY_ORG"] = arg("notary-org", "bench");
    vars["SORVEL_NOTARY_OPERATOR_PK"] = arg("notary-pk", "");
    vars["SORVEL_RECORDING_DIR"] = arg("record-dir", "");
  }
  // With the relay route's video switch the frames go over the relay the service assigns.
  if (arg("qvideo-send", "") == "1") vars["SORVEL_QVIDEO_SEND"] = "1";
  sd::AppConfig cfg;
  cfg.env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto platform = std::make_shared<sd::testing::TestPlatform>();
  platform->realH264 = true;  // this machine's encoder, as the program has it
  cfg.platform = platform;
  auto app = sd::NewApp(std::move(cfg));
  app->connect("123456", false);
  auto deadline = Clock::now() + 30s;
  while (!app->consent->isAttached()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench: the client did not join\n");
      app->shutdown(false);
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lk(app->mu);
    app->qualityLevel = level;
  }
  auto recorderState = [&](auto fn) {
    std::lock_guard lk(app->recMu);
    return app->recorder ? fn(*app->recorder) : decltype(fn(*app->recorder))();
  };
  if (record) {
    // Measured only once the tap is attached.
    auto until = Clock::now() + 60s;
    while (!recorderState([](const sd::recorder::Recorder& r) { return r.Established(); })) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "bench: the recording was not established\n");
        app->shutdown(false);
        return 1;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // The customer's approval, as the window's binding gives it.
  app->approveShare();

  auto counts = [&] {
    auto s = app->currentSession();
    if (!s) return std::tuple<uint64_t, uint64_t, uint64_t>{};
    auto r = s->tele->Snapshot(false);
    return std::tuple<uint64_t, uint64_t, uint64_t>{r.framesSent, r.framesSkipped, r.hashMs.count};
  };
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  auto [f0, s0, i0] = counts();
  auto threads0 = threadCPUByName();
  double cpu0 = cpuSeconds(RUSAGE_SELF);
  double load0 = loadAvg();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto [f1, s1, i1] = counts();
  std::string route = "wss-legacy";
  if (auto cs = app->currentSession(); cs && cs->relay() && cs->relay()->frameRoute().qvideo) {
    route = "relay-udp-quic";
  }
  auto threads1 = threadCPUByName();
  double cpu1 = cpuSeconds(RUSAGE_SELF);
  double load1 = loadAvg();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t recordDrops =
      recorderState([](const sd::recorder::Recorder& r) { return r.Drops(); });
  app->revokeShare();
  // The bare cost is measured with the client gone, so that none of its threads counts in the
  // process CPU the H.264 encode is timed by.
  app->shutdown(false);

  auto q = sd::qualityFor(level);
  int div = codec == "jpeg" ? q.scaleDiv : 1;
  const bool h264 = codec == "h264";
  // H.264 pictures come every 33 ms slot at most.
  const Clock::duration interval = h264 ? Clock::duration(sd::kH264Slot) : q.interval;
  nlohmann::json bareCost = bare(display, div, q.jpegQuality, bareRounds, {}, codec);
  nlohmann::json barePaced =
      bare(display, div, q.jpegQuality, std::max(bareRounds / 2, 1), interval, codec);
  const int otherThreads = sd::encoder::H264Options{}.threads == 1 ? 2 : 1;
  nlohmann::json bareOther =
      h264 ? bare(display, div, q.jpegQuality, bareRounds, {}, codec, otherThreads)
           : nlohmann::json();

  // Threads that ended in the window are missing from the second reading; those that began
  // in it count from zero.
  nlohmann::json threadCPU = nlohmann::json::object();
  for (const auto& [name, t] : threads1) {
    auto it = threads0.find(name);
    threadCPU[name] = t - (it == threads0.end() ? 0.0 : it->second);
  }

  nlohmann::json out = {
      {"codec", codec},
      {"level", level},
      {"seconds", wall},
      {"frames_sent", f1 - f0},
      {"frames_skipped", s1 - s0},
      {"iterations", i1 - i0},
      {"first_frame_index", f0},
      {"cpu_s", cpu1 - cpu0},
      {"cpu_ms_per_frame", f1 > f0 ? (cpu1 - cpu0) * 1000.0 / double(f1 - f0) : 0.0},
      {"cpu_ms_per_iteration", i1 > i0 ? (cpu1 - cpu0) * 1000.0 / double(i1 - i0) : 0.0},
      {"fps", double(f1 - f0) / wall},
      {"load_start", load0},
      {"load_end", load1},
      {"bare", bareCost},
      {"bare_paced", barePaced},
      {"bare_other_threads", bareOther},
      {"thread_cpu_s", threadCPU},
      {"recorded", record},
      {"record_drops", recordDrops},
      {"video_route", route},
  };
  std::ofstream(arg("out", "/dev/stdout")) << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s paint|run [--option value]...\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  auto a = parseArgs(argc, argv, 2);
  if (mode == "paint") return paint(a);
  if (mode == "run") return run(a);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
