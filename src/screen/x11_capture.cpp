#include "screen/x11_capture.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "screen/mailbox.h"
#include "screen/x11_display.h"

namespace sd::capture {

namespace {

using namespace std::chrono_literals;

constexpr auto kMinFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
constexpr auto kPlatformWait = 3s;
constexpr auto kSnapshotWait = 300ms;
constexpr auto kRetryInterval = 1s;
// A paced reader's picture is grabbed this long before its announced take: the grab and
// conversion of a large display fit well inside it.
constexpr auto kGrabLead = 15ms;
// After a take, how long the stream waits for the reader's next announcement before it
// grabs at its full rate again.
constexpr auto kHintHold = 1s;
// How long a display list is used before it is read again. Not every monitor change comes
// with a RandR event, and a send loop asks for the bounds on every iteration.
constexpr auto kMonitorListLife = 1s;

// What is made of a grab of `r` for a w × h picture, given the reduced copy asked for. A
// reader that asked for a copy sends only the copy, so the full-size picture is left out,
// except before the reader has set its hash seed (it would have to hash the picture itself)
// and when the picture has an output size of its own (the copy is a scale of that).
enum class pictureForm { full, withCopy, copyOnly };

pictureForm formFor(const Rect& r, int w, int h, int reducedW, int reducedH, uint64_t hashSeed) {
  if (reducedW <= 0 || reducedH <= 0 || reducedW > w || reducedH > h ||
      (reducedW == w && reducedH == h)) {
    return pictureForm::full;
  }
  if (hashSeed == 0 || w != r.Dx() || h != r.Dy()) return pictureForm::withCopy;
  return pictureForm::copyOnly;
}

// Images for pictures that readers keep for as long as they like (snapshots). An image comes
// back here when its last reader lets go of it, and the next picture of its size is made in
// it instead of in a fresh one, which would cost its size in page faults and zero-filling.
// An image that anyone still holds is never handed out again. One image is kept, the last
// one given back: enough for a reader that holds its last picture while it takes the next.
class imageShelf {
 public:
  // A w × h image to fill and hand out: the one kept when it has that size, else a new one.
  std::shared_ptr<Image> take(int w, int h) {
    std::unique_ptr<Image> img;
    {
      std::lock_guard lk(spot_->mu);
      img = std::move(spot_->kept);
    }
    if (!img || img->W != w || img->H != h) img = std::make_unique<Image>(w, h);
    // The lock orders the last reader's reads before the next writer's writes. Once the
    // shelf is gone, an image given back is freed.
    return std::shared_ptr<Image>(img.release(), [spot = std::weak_ptr<place>(spot_)](Image* p) {
      std::unique_ptr<Image> back(p);
      if (auto s = spot.lock()) {
        std::lock_guard lk(s->mu);
        std::swap(s->kept, back);
      }
    });
  }

 private:
  struct place {
    std::mutex mu;
    std::unique_ptr<Image> kept;
  };
  std::shared_ptr<place> spot_ = std::make_shared<place>();
};

// The reader's announced next take, shared by the source and its capture threads. A
// capture thread sleeps until `timer`. While it waits for a time derived from an
// announcement it sets `waiting`, and a new announcement moves the timer to the time the
// thread would then grab: the thread sleeps through the announcement instead of waking
// for it only to sleep again.
struct paceHint {
  std::atomic<int64_t> atNs{0};     // steady-clock time of the next take; 0: no reader hints
  std::atomic<int64_t> takenNs{0};  // the announcement the reader's last take answered
  std::atomic<bool> waiting{false};
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  ~paceHint() {
    if (timer >= 0) close(timer);
  }
  paceHint() = default;
  paceHint(const paceHint&) = delete;
  paceHint& operator=(const paceHint&) = delete;

  // The reader's side: the next take lies at `at`; a take answers the current announcement.
  void announce(Clock::time_point at) {
    atNs.store(std::max<int64_t>(ns(at), 1));
    if (waiting.load()) setTimer(at - kGrabLead);
  }
  // Fires at `t` (at once when it has passed); nullopt disarms.
  void setTimer(std::optional<Clock::time_point> t) const {
    itimerspec when{};
    if (t) {
      int64_t n = std::max<int64_t>(ns(*t), 1);  // all zero would disarm
      when.it_value.tv_sec = static_cast<time_t>(n / 1'000'000'000);
      when.it_value.tv_nsec = static_cast<long>(n % 1'000'000'000);
    }
    if (timer >= 0) timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
  }
  void markTaken() { takenNs.store(atNs.load()); }

  static int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static Clock::time_point at(int64_t ns) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  }
};

// What a stream captures: a display area, the picture size and the generation its
// pictures carry. Changed together, so a picture never pairs old content with a new
// generation. The reader's reduced-copy size (0: none) rides along; changing it alone
// needs no new picture, so it leaves `serial` as it is.
struct streamConfig {
  Rect rect;
  int w = 0, h = 0;
  uint64_t gen = 0;
  uint64_t serial = 0;
  int reducedW = 0, reducedH = 0;
};

// State shared between a stream handle and its capture thread.
struct streamState {
  std::string displayName;
  bool showsCursor = false;  // fixed for the stream's life
  std::shared_ptr<Mailbox> mb;
  std::shared_ptr<std::atomic<bool>> dead;
  std::shared_ptr<paceHint> hint;
  int wakeFd = -1;

  std::mutex mu;  // guards cfg, stopping and sockFd
  streamConfig cfg;
  bool stopping = false;
  int sockFd = -1;

  std::promise<int> ready;
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;

  ~streamState() {
    if (wakeFd >= 0) close(wakeFd);
  }
  void wake() const {
    uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
    }
  }
};

// The capture thread of one stream.
class captureThread {
 public:
  explicit captureThread(std::shared_ptr<streamState> st) : st_(std::move(st)) {}

  void run() {
    pthread_setname_np(pthread_self(), "sd-capture");
    int code = setup();
    st_->ready.set_value(code);
    if (code == kCodeOK) loop();
    seg_.release(conn_.get());
    {
      std::lock_guard lk(st_->mu);
      st_->sockFd = -1;
    }
    conn_.close();
    std::lock_guard lk(st_->doneMu);
    st_->done = true;
    st_->doneCv.notify_all();
  }

 private:
  int setup() {
    // The socket is known from the start, so that a stop can end a connect that hangs.
    auto watch = [this](int fd) {
      std::lock_guard lk(st_->mu);
      st_->sockFd = fd;
      return !st_->stopping;
    };
    if (!conn_.ensure(st_->displayName, watch)) return kCodeFailed;
    {
      std::lock_guard lk(st_->mu);
      if (st_->stopping) return kCodeFailed;
      st_->sockFd = xcb_get_file_descriptor(conn_.get());
    }
    if (!rootIsBGRX(conn_)) return kCodeFailed;
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn_.get(), &xcb_shm_id);
    if (!shm || !shm->present) return kCodeFailed;
    auto deadline = Clock::now() + kPlatformWait;
    const xcb_query_extension_reply_t* dmg = xcb_get_extension_data(conn_.get(), &xcb_damage_id);
    if (dmg && dmg->present) {
      auto* v = static_cast<xcb_damage_query_version_reply_t*>(
          conn_.waitReply(xcb_damage_query_version(conn_.get(), 1, 1).sequence, deadline));
      if (v) {
        free(v);
        // Each report names the rectangles that the damage grew by, so that a grab takes
        // only the rows they cover.
        damage_ = xcb_generate_id(conn_.get());
        xcb_damage_create(conn_.get(), damage_, conn_.root(),
                          XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
        damageEvent_ = dmg->first_event + XCB_DAMAGE_NOTIFY;
      }
    }
    xcb_flush(conn_.get());
    return conn_.ok() ? kCodeOK : kCodeFailed;
  }

  // Reads queued events, marking what they report changed in the area `r`; true when the
  // screen changed.
  bool drainEvents(const Rect& r) {
    bool changed = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_.get())) {
      if (damage_ && (ev->response_type & 0x7F) == damageEvent_) {
        changed = true;
        const xcb_rectangle_t& d = reinterpret_cast<xcb_damage_notify_event_t*>(ev)->area;
        bands_.MarkRect(d.x - r.MinX, d.y - r.MinY, d.x + d.width - r.MinX,
                        d.y + d.height - r.MinY);
      }
      free(ev);
    }
    return changed;
  }

  bool pointerMoved() {
    auto* p = static_cast<xcb_query_pointer_reply_t*>(conn_.waitReply(
        xcb_query_pointer(conn_.get(), conn_.root()).sequence, Clock::now() + kPlatformWait));
    if (!p) return false;
    bool moved = p->root_x != ptrX_ || p->root_y != ptrY_;
    ptrX_ = p->root_x;
    ptrY_ = p->root_y;
    free(p);
    return moved;
  }

  void stopped(const std::string& why) {
    std::lock_guard lk(st_->mu);
    if (st_->stopping) return;  // an intended stop is not reported
    logf("capture: SCStream stopped: {}", why);
    st_->dead->store(true);
    st_->mb->Invalidate();
  }

  // When a changed screen may be grabbed next. Without announcements from the reader that
  // is one frame interval after the last grab. For an announced take it is shortly before
  // the take, once; after the take the stream waits for the next announcement. A reader
  // that is late for its take gets the full rate again, so its picture is never older than
  // it would be without announcements.
  Clock::time_point grabFrom(Clock::time_point now, Clock::time_point lastGrab) {
    const auto free = lastGrab + kMinFrameInterval;
    hintNs_ = st_->hint->atNs.load();
    if (hintNs_ == 0) return free;
    const auto at = paceHint::at(hintNs_);
    if (st_->hint->takenNs.load() == hintNs_) return std::max(free, at + kHintHold);
    if (now > at + kMinFrameInterval) return free;
    if (servedNs_ == hintNs_) return at + kMinFrameInterval;
    return std::max(free, at - kGrabLead);
  }

  void loop() {
    uint64_t seenSerial = ~0ull;
    bool changed = true;
    Clock::time_point lastGrab{};
    for (;;) {
      streamConfig cfg;
      {
        std::lock_guard lk(st_->mu);
        if (st_->stopping) return;
        cfg = st_->cfg;
      }
      if (cfg.serial != seenSerial) {
        seenSerial = cfg.serial;
        changed = true;  // a new configuration always gets a first picture
      }
      if (drainEvents(cfg.rect)) changed = true;
      if (xcb_connection_has_error(conn_.get())) {
        stopped(fmt::format("X server connection lost (error {})",
                            xcb_connection_has_error(conn_.get())));
        return;
      }
      const bool cursor = st_->showsCursor;
      if (cursor && pointerMoved()) changed = true;
      if (!damage_) changed = true;  // no change reports: grab at the full rate

      auto now = Clock::now();
      std::optional<Clock::time_point> wakeAt;
      bool watchX = true;
      if (changed) {
        auto next = grabFrom(now, lastGrab);
        if (now >= next) {
          grab(cfg, cursor);
          lastGrab = now;
          servedNs_ = hintNs_;
          changed = false;
          continue;
        }
        // More reports until then change nothing: they are read at the grab.
        wakeAt = next;
        watchX = false;
      } else if (cursor) {
        wakeAt = now + kMinFrameInterval;
      } else if (auto next = grabFrom(now, lastGrab); now < next) {
        // A change could not be grabbed before `next` anyway: its report is read then,
        // instead of waking for it now and sleeping again.
        wakeAt = next;
        watchX = false;
      }
      paceHint& hint = *st_->hint;
      hint.setTimer(wakeAt);
      // A new announcement moves the timer to its grab time from now on; look again if one
      // came in meanwhile.
      if ((changed || !watchX) && hintNs_ != 0) {
        hint.waiting.store(true);
        if (hint.atNs.load() != hintNs_) {
          hint.waiting.store(false);
          continue;
        }
      }
      int timeoutMs = -1;  // without a timer, the wait is bounded by the time itself
      if (hint.timer < 0 && wakeAt) {
        timeoutMs =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count());
      }
      pollfd fds[3] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0},
                       {st_->wakeFd, POLLIN, 0},
                       {hint.timer, POLLIN, 0}};
      poll(watchX ? fds : fds + 1, watchX ? 3 : 2, timeoutMs);
      hint.waiting.store(false);
      for (int i : {1, 2}) {
        uint64_t v;
        if ((fds[i].revents & POLLIN) && read(fds[i].fd, &v, sizeof v) < 0) {
        }
      }
    }
  }

  // Empties the damage: a change after this point raises a new report, and one before it
  // was reported before it, so that its report is read by the next grab at the latest.
  void takeDamage() {
    if (damage_) xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, XCB_NONE);
  }

  void markCursor() {
    bands_.MarkRect(cursorAt_.MinX, cursorAt_.MinY, cursorAt_.MaxX, cursorAt_.MaxY);
  }

  void grab(const streamConfig& cfg, bool cursor) {
    int w = cfg.rect.Dx(), h = cfg.rect.Dy();
    if (w <= 0 || h <= 0 || cfg.w <= 0 || cfg.h <= 0) return;
    const uint32_t segBefore = seg_.seg();
    if (!seg_.ensure(conn_.get(), static_cast<size_t>(w) * h * 4)) {
      if (conn_.ok()) stopped("MIT-SHM segment unavailable");
      return;
    }
    // The segment keeps the last grab of this area, unless it is new or the area another.
    if (seg_.seg() != segBefore || cfg.serial != grabbedSerial_) bands_.Forget();
    grabbedSerial_ = cfg.serial;
    Mailbox& mb = *st_->mb;
    const uint64_t seed = mb.HashSeed();
    const pictureForm form = formFor(cfg.rect, cfg.w, cfg.h, cfg.reducedW, cfg.reducedH, seed);
    // Only what changed is grabbed and redone when the picture is made from the segment's
    // rows band by band: the copy alone, or the full-size picture at the area's own size.
    const bool copyOnly = form == pictureForm::copyOnly;
    const bool banded =
        damage_ && (copyOnly || (form == pictureForm::full && cfg.w == w && cfg.h == h));
    if (!banded) bands_.Forget();
    bands_.Begin(w, h, seed, copyOnly ? cfg.reducedW : 0, copyOnly ? cfg.reducedH : 0);
    takeDamage();
    markCursor();  // the pointer drawn last time
    cursorAt_ = {};
    auto at = Clock::now();
    // The subtract leaves with the image requests, or on its own without any (a change
    // elsewhere on the screen): the damage is empty from here on all the same.
    const std::vector<RowSpan> rows = bands_.ChangedRows();
    int code = grabRect(conn_, seg_, cfg.rect, at + kPlatformWait, &rows);
    if (code != kCodeOK) {
      bands_.Forget();
      if (conn_.ok()) stopped(code == kCodeTimeout ? "grab timed out" : "grab failed");
      return;
    }
    if (cursor) {
      cursorAt_ = drawCursor(conn_, seg_.data(), w * 4, cfg.rect, Clock::now() + kPlatformWait);
      markCursor();
    }
    Image* img = nullptr;
    Image* reduced = nullptr;
    if (copyOnly) {
      reduced = &mb.BeginWriteReducedOnly(cfg.reducedW, cfg.reducedH);
    } else {
      img = &mb.BeginWrite(cfg.w, cfg.h);
      if (form == pictureForm::withCopy)
        reduced = &mb.BeginWriteReduced(cfg.reducedW, cfg.reducedH);
    }
    BandedResult made;
    if (!banded) {
      made = toRGBA(seg_.data(), cfg.rect, img, seed, reduced);
    } else if (reduced) {
      made = bands_.Reduce(seg_.data(), w * 4, *reduced);
    } else {
      made = bands_.Convert(seg_.data(), w * 4, *img);
    }
    mb.Commit(at, cfg.gen, made.Hash, made.ReducedTook);
  }

  std::shared_ptr<streamState> st_;
  XConn conn_;
  ShmSegment seg_;
  uint32_t damage_ = 0;
  uint8_t damageEvent_ = 0;
  BandCache bands_;  // what the segment's last grab made, band by band
  uint64_t grabbedSerial_ = ~0ull;
  Rect cursorAt_;  // where the last grab has the pointer drawn, in the area
  int ptrX_ = -1, ptrY_ = -1;
  int64_t hintNs_ = 0;    // the announcement grabFrom read last
  int64_t servedNs_ = 0;  // the announcement the last grab was made for
};

// The running stream: one capture thread and its connection.
class x11Stream {
 public:
  static int start(const std::string& displayName, bool showsCursor, const streamConfig& cfg,
                   std::shared_ptr<Mailbox> mb, std::shared_ptr<std::atomic<bool>> dead,
                   std::shared_ptr<paceHint> hint, std::unique_ptr<x11Stream>& out) {
    auto st = std::make_shared<streamState>();
    st->displayName = displayName;
    st->showsCursor = showsCursor;
    st->mb = std::move(mb);
    st->dead = std::move(dead);
    st->hint = std::move(hint);
    st->cfg = cfg;
    st->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->wakeFd < 0) return kCodeFailed;
    auto ready = st->ready.get_future();
    std::thread th([st] { captureThread(st).run(); });
    auto s = std::unique_ptr<x11Stream>(new x11Stream(st, std::move(th)));
    if (ready.wait_for(kPlatformWait) != std::future_status::ready) {
      s->stop();
      return kCodeTimeout;
    }
    int code = ready.get();
    if (code != kCodeOK) {
      s->stop();
      return code;
    }
    out = std::move(s);
    return kCodeOK;
  }

  ~x11Stream() { stop(); }

  // Switches display area and size in place; the thread picks it up at once.
  int update(const Rect& rect, int w, int h, uint64_t gen) {
    {
      std::lock_guard lk(st_->mu);
      st_->cfg.rect = rect;
      st_->cfg.w = w;
      st_->cfg.h = h;
      st_->cfg.gen = gen;
      ++st_->cfg.serial;
    }
    st_->wake();
    return kCodeOK;
  }

  void setReducedSize(int w, int h) {
    std::lock_guard lk(st_->mu);
    st_->cfg.reducedW = w;
    st_->cfg.reducedH = h;
  }

  // Stops the thread. One that does not end within 3 s waits on the X server (connecting,
  // in the handshake or for a reply): its socket is shut down, which ends that wait.
  void stop() {
    if (!th_.joinable()) return;
    {
      std::lock_guard lk(st_->mu);
      st_->stopping = true;
    }
    st_->wake();
    std::unique_lock lk(st_->doneMu);
    if (!st_->doneCv.wait_for(lk, kPlatformWait, [&] { return st_->done; })) {
      lk.unlock();
      std::lock_guard slk(st_->mu);
      if (st_->sockFd >= 0) shutdown(st_->sockFd, SHUT_RDWR);
    } else {
      lk.unlock();
    }
    th_.join();
  }

 private:
  x11Stream(std::shared_ptr<streamState> st, std::thread th)
      : st_(std::move(st)), th_(std::move(th)) {}
  std::shared_ptr<streamState> st_;
  std::thread th_;
};

class x11Source final : public Source {
 public:
  x11Source(std::string displayName, Options opts)
      : displayName_(std::move(displayName)), opts_(opts) {}

  ~x11Source() override {
    std::lock_guard lk(mu_);
    releaseStream();
  }

  Status Start(int index) override {
    std::lock_guard lk(mu_);
    if (started_) return {};
    if (auto st = startStream(index); !st) return st;
    started_ = true;
    return {};
  }

  void Stop() override {
    std::lock_guard lk(mu_);
    if (!started_) return;
    started_ = false;
    releaseStream();
    mb_->SetGen(++gen_);
    hint_->atNs.store(0);  // the next run's reader announces afresh
    mb_->SetHashSeed(0);   // and brings its own seed and size
    reducedW_ = reducedH_ = 0;
  }

  Result<Frame> Capture(int index) override {
    int w, h, rw, rh;
    {
      std::lock_guard lk(mu_);
      if (!started_) return fail(errNoFrameAvailable());
      if (dead_->load()) {
        auto now = Clock::now();
        if (now - lastRetry_ < kRetryInterval) return fail(errNoFrameAvailable());
        lastRetry_ = now;
        releaseStream();
        if (auto st = startStream(index); !st) return fail(st.error());
      }
      if (index != curDisplay_) {
        if (auto st = switchDisplay(index); !st) return fail(st.error());
        return fail(errNoFrameAvailable());
      }
      w = expectW_;
      h = expectH_;
      rw = reducedW_;
      rh = reducedH_;
    }
    hint_->markTaken();
    Mailbox::Picture p;
    if (!mb_->Latest(p)) return fail(errNoFrameAvailable());
    // A picture without its full-size image is only of use with a copy of the size asked for.
    const bool current = p.img ? p.img->W == w && p.img->H == h
                               : p.reduced.Img && p.reduced.Img->W == rw && p.reduced.Img->H == rh;
    if (!current) return fail(errNoFrameAvailable());
    return Frame{p.img, p.capturedAt, p.hash, p.reduced};
  }

  Result<Rect> DisplayBounds(int index) override {
    auto r = lookup(index);
    if (!r) return fail(r.error());
    return *r;
  }

  int NumDisplays() override { return static_cast<int>(monitors().size()); }

  bool ShowsCursor() const override { return opts_.ShowsCursor; }

  bool SetOutputSize(int w, int h) override {
    std::lock_guard lk(mu_);
    if (w == wantW_ && h == wantH_) return true;
    if (!started_ || !stream_ || dead_->load()) {
      wantW_ = w;
      wantH_ = h;
      return true;
    }
    auto r = lookup(curDisplay_);
    if (!r) return true;  // keep the old wish; the next call tries again
    auto [ew, eh] = outDimsFor(*r, w, h);
    if (ew != expectW_ || eh != expectH_) {
      uint64_t g = ++gen_;
      mb_->SetGen(g);
      if (stream_->update(*r, ew, eh, g) != kCodeOK) return true;
      expectW_ = ew;
      expectH_ = eh;
    }
    wantW_ = w;
    wantH_ = h;
    return true;
  }

  Result<Frame> CaptureSnapshot(int index) override {
    Rect r;
    int w, h;
    int rw, rh;
    pictureForm form;
    const uint64_t seed = mb_->HashSeed();
    {
      std::lock_guard lk(mu_);
      if (!started_) return fail(errNoFrameAvailable());
      auto b = lookup(index);
      if (!b) return fail(b.error());
      r = *b;
      std::tie(w, h) = outDimsFor(r, wantW_, wantH_);
      rw = reducedW_;
      rh = reducedH_;
      form = formFor(r, w, h, rw, rh, seed);
    }
    hint_->markTaken();
    std::lock_guard lk(snapMu_);
    auto at = Clock::now();
    auto deadline = at + kSnapshotWait;
    int code = kCodeFailed;
    if (snapConn_.ensure(displayName_) && rootIsBGRX(snapConn_) &&
        snapSeg_.ensure(snapConn_.get(), static_cast<size_t>(r.Dx()) * r.Dy() * 4)) {
      code = grabRect(snapConn_, snapSeg_, r, deadline);
    }
    if (code != kCodeOK) {
      // A connection with a reply still outstanding is not reused.
      snapSeg_.release(snapConn_.get());
      snapConn_.close();
      if (Clock::now() >= deadline) code = kCodeTimeout;
      return fail(codeError("snapshot", code));
    }
    if (opts_.ShowsCursor) drawCursor(snapConn_, snapSeg_.data(), r.Dx() * 4, r, deadline);
    // Every pixel of both images is written below.
    std::shared_ptr<Image> img, reduced;
    if (form != pictureForm::copyOnly) img = snapImages_.take(w, h);
    if (form != pictureForm::full) reduced = snapReduced_.take(rw, rh);
    BandedResult made = toRGBA(snapSeg_.data(), r, img.get(), seed, reduced.get());
    ScaledCopy copy;
    if (reduced) copy = {std::move(reduced), made.ReducedTook};
    return Frame{std::move(img), at, made.Hash, std::move(copy)};
  }

  std::optional<Clock::duration> CheckoutAge() override { return mb_->CheckoutAge(); }
  uint64_t DroppedFrames() override { return mb_->DroppedFrames(); }

  void ExpectCapture(Clock::time_point at) override { hint_->announce(at); }

  void SetHashSeed(uint64_t seed) override { mb_->SetHashSeed(seed); }

  void SetReducedSize(int w, int h) override {
    std::lock_guard lk(mu_);
    if (w == reducedW_ && h == reducedH_) return;
    reducedW_ = w;
    reducedH_ = h;
    if (stream_) stream_->setReducedSize(w, h);
  }

 private:
  static std::pair<int, int> outDimsFor(const Rect& r, int wantW, int wantH) {
    if (wantW > 0 && wantH > 0 && r.Dx() >= wantW && r.Dy() >= wantH) return {wantW, wantH};
    return {r.Dx(), r.Dy()};
  }

  std::vector<Rect> monitors() {
    std::lock_guard lk(queryMu_);
    const auto now = Clock::now();
    if (!monitors_.empty() && now - monitorsAt_ < kMonitorListLife) return monitors_;
    if (!query_.ensure(displayName_)) return {};
    auto list = listMonitors(query_, now + kPlatformWait);
    if (!query_.ok()) query_.close();
    monitors_ = list;
    monitorsAt_ = now;
    return list;
  }

  Result<Rect> lookup(int index) {
    auto list = monitors();
    if (index < 0 || index >= static_cast<int>(list.size())) {
      return fail(fmt::format("capture: display {} out of range", index));
    }
    return list[index];
  }

  // Under mu_.
  Status startStream(int index) {
    auto r = lookup(index);
    if (!r) return fail(r.error());
    auto [w, h] = outDimsFor(*r, wantW_, wantH_);
    // The mailbox takes the new generation first, so the stream's first picture is kept.
    uint64_t g = ++gen_;
    mb_->SetGen(g);
    // Cleared before the thread runs, so that a stop it reports at once is not lost.
    bool wasDead = dead_->exchange(false);
    std::unique_ptr<x11Stream> s;
    int code =
        x11Stream::start(displayName_, opts_.ShowsCursor,
                         streamConfig{*r, w, h, g, 0, reducedW_, reducedH_}, mb_, dead_, hint_, s);
    if (code != kCodeOK) {
      dead_->store(wasDead);
      return fail(codeError("start", code));
    }
    stream_ = std::move(s);
    curDisplay_ = index;
    expectW_ = w;
    expectH_ = h;
    return {};
  }

  // Under mu_.
  void releaseStream() {
    mb_->Invalidate();
    if (stream_) {
      stream_->stop();
      stream_.reset();
    }
  }

  // Under mu_.
  Status switchDisplay(int index) {
    auto r = lookup(index);
    if (!r) return fail(r.error());
    uint64_t g = ++gen_;
    mb_->SetGen(g);  // pictures of the old display still in flight are refused
    auto [w, h] = outDimsFor(*r, wantW_, wantH_);
    if (!stream_ || stream_->update(*r, w, h, g) != kCodeOK) {
      return fail(codeError("switch display", kCodeFailed));
    }
    curDisplay_ = index;
    expectW_ = w;
    expectH_ = h;
    return {};
  }

  const std::string displayName_;
  const Options opts_;
  std::shared_ptr<Mailbox> mb_ = std::make_shared<Mailbox>();
  std::shared_ptr<std::atomic<bool>> dead_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<paceHint> hint_ = std::make_shared<paceHint>();
  std::atomic<uint64_t> gen_{0};

  std::mutex mu_;  // before the mailbox's lock
  std::unique_ptr<x11Stream> stream_;
  int curDisplay_ = 0;
  bool started_ = false;
  Clock::time_point lastRetry_{};
  int expectW_ = 0, expectH_ = 0;
  int wantW_ = 0, wantH_ = 0;
  int reducedW_ = 0, reducedH_ = 0;

  std::mutex queryMu_;  // the display-list connection and its last list; a leaf
  XConn query_;
  std::vector<Rect> monitors_;
  Clock::time_point monitorsAt_{};
  std::mutex snapMu_;  // the snapshot connection and segment
  XConn snapConn_;
  ShmSegment snapSeg_;
  imageShelf snapImages_, snapReduced_;  // thread-safe on their own
};

}  // namespace

std::unique_ptr<Source> New(std::string displayName, Options opts) {
  return std::make_unique<x11Source>(std::move(displayName), opts);
}

}  // namespace sd::capture
