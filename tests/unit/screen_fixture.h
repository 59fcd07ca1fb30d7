#pragma once
// Pieces of the send-loop and frame-sender tests: a capture source that serves pictures the
// test sets, a connection that records frames and texts (and can fail, or take time on the
// test clock), a clock that only the test moves, and an App wired to them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "protocol/ws_conn.h"
#include "screen/source.h"
#include "session_fixture.h"

namespace sd::screentest {

using namespace std::chrono_literals;
using sessiontest::eventually;
using sessiontest::Lines;
using sessiontest::PageLog;

// A monotonic clock that moves only when told to.
class ManualClock {
 public:
  Clock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(Clock::duration d) {
    offset_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

 private:
  const Clock::time_point base_ = Clock::now();
  std::atomic<int64_t> offset_{0};
};

// A solid w × h picture of one colour.
inline std::shared_ptr<Image> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  auto img = std::make_shared<Image>(w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = img->row(y);
    for (int x = 0; x < w; ++x, p += 4) {
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
  return img;
}

// Serves the picture the test set, as the stream would: the same picture (same image, same
// time) until a new one is set. Displays are a list of rectangles.
class FakeSource : public capture::Source {
 public:
  explicit FakeSource(std::vector<capture::Rect> displays) : displays_(std::move(displays)) {}

  // `hash` and `reduced` are what the picture carries as if the source had hashed and
  // scaled it.
  void setPicture(std::shared_ptr<const Image> img, Clock::time_point at, int index = 0,
                  ImageHash hash = {}, std::shared_ptr<const Image> reduced = nullptr) {
    std::lock_guard lk(mu_);
    pics_[index] = {std::move(img), at, hash, {std::move(reduced), {}}};
  }
  void setSnapshot(std::shared_ptr<const Image> img, Clock::time_point at) {
    std::lock_guard lk(mu_);
    snap_ = {std::move(img), at, {}, {}};
  }
  void setDisplays(std::vector<capture::Rect> d) {
    std::lock_guard lk(mu_);
    displays_ = std::move(d);
  }

  void failStart(std::optional<Error> e) {
    std::lock_guard lk(mu_);
    startError_ = std::move(e);
  }

  Status Start(int) override {
    std::lock_guard lk(mu_);
    ++starts_;
    if (startError_) return fail(*startError_);
    started_ = true;
    return {};
  }
  void Stop() override {
    std::lock_guard lk(mu_);
    ++stops_;
    started_ = false;
  }
  Result<capture::Frame> Capture(int index) override {
    std::lock_guard lk(mu_);
    ++captures_;
    auto it = pics_.find(index);
    if (!started_ || it == pics_.end() || index >= static_cast<int>(displays_.size())) {
      return fail(capture::errNoFrameAvailable());
    }
    return it->second;
  }
  Result<capture::Rect> DisplayBounds(int index) override {
    std::lock_guard lk(mu_);
    if (index < 0 || index >= static_cast<int>(displays_.size())) {
      return fail(fmt::format("capture: display {} out of range", index));
    }
    return displays_[index];
  }
  int NumDisplays() override {
    std::lock_guard lk(mu_);
    return static_cast<int>(displays_.size());
  }
  bool SetOutputSize(int w, int h) override {
    std::lock_guard lk(mu_);
    wantW_ = w;
    wantH_ = h;
    return true;
  }
  Result<capture::Frame> CaptureSnapshot(int) override {
    std::lock_guard lk(mu_);
    ++snapshots_;
    if (!snap_.Img) return fail("capture: snapshot: ScreenCaptureKit timed out");
    return snap_;
  }
  std::optional<Clock::duration> CheckoutAge() override { return std::nullopt; }
  uint64_t DroppedFrames() override { return 0; }
  // Records how far ahead (on the real clock) each announced take lies.
  void ExpectCapture(Clock::time_point at) override {
    auto ahead = at - Clock::now();
    std::lock_guard lk(mu_);
    announced_.push_back(ahead);
  }
  std::vector<Clock::duration> announced() {
    std::lock_guard lk(mu_);
    return announced_;
  }
  void SetHashSeed(uint64_t seed) override {
    std::lock_guard lk(mu_);
    hashSeed_ = seed;
  }
  uint64_t hashSeed() {
    std::lock_guard lk(mu_);
    return hashSeed_;
  }
  void SetReducedSize(int w, int h) override {
    std::lock_guard lk(mu_);
    reducedW_ = w;
    reducedH_ = h;
  }
  std::pair<int, int> reducedSize() {
    std::lock_guard lk(mu_);
    return {reducedW_, reducedH_};
  }

  std::pair<int, int> wanted() {
    std::lock_guard lk(mu_);
    return {wantW_, wantH_};
  }
  int starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard lk(mu_);
    return stops_;
  }
  int snapshots() {
    std::lock_guard lk(mu_);
    return snapshots_;
  }
  int captures() {
    std::lock_guard lk(mu_);
    return captures_;
  }

 private:
  std::mutex mu_;
  std::vector<capture::Rect> displays_;
  std::map<int, capture::Frame> pics_;
  std::optional<Error> startError_;
  capture::Frame snap_;
  bool started_ = false;
  int wantW_ = -1, wantH_ = -1;
  int starts_ = 0, stops_ = 0, snapshots_ = 0, captures_ = 0;
  std::vector<Clock::duration> announced_;
  uint64_t hashSeed_ = 0;
  int reducedW_ = -1, reducedH_ = -1;
};

// One binary frame as written: header fields and payload.
struct WrittenFrame {
  uint16_t seq = 0;
  uint8_t codec = 0;
  bool key = false;
  std::string payload;
};

// Records what is written. Binary messages are frames; text messages are JSON. Writes can
// be made to fail, or to take time on a manual clock.
class FrameConn : public WSConn {
 public:
  Status Write(const ContextPtr& ctx, MessageKind kind, std::string_view data) override {
    if (ctx && ctx->done()) return fail(*ctx->err());
    std::function<void()> during;
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail("websocket: connection closed");
      if (kind == MessageKind::binary && failFrames_ > 0) {
        --failFrames_;
        return fail("websocket write: broken pipe");
      }
      if (kind == MessageKind::text && failTexts_) return fail("websocket write: broken pipe");
      during = during_;
    }
    if (during && kind == MessageKind::binary) during();
    std::lock_guard lk(mu_);
    if (kind == MessageKind::binary) {
      WrittenFrame f;
      if (data.size() >= 8 && data.substr(0, 4) == "NTRS") {
        f.seq = static_cast<uint16_t>(uint8_t(data[4]) << 8 | uint8_t(data[5]));
        f.codec = uint8_t(data[6]);
        f.key = data[7] != 0;
        f.payload = std::string(data.substr(8));
      }
      frames_.push_back(std::move(f));
      order_.push_back("frame");
    } else {
      texts_.push_back(nlohmann::json::parse(data, nullptr, false));
      order_.push_back("text");
    }
    return {};
  }
  // Written at once; with holdTexts, a text's outcome is reported only once the test
  // releases it (releaseTexts), as a connection whose thread writes later would.
  PendingWritePtr Post(const ContextPtr& ctx, MessageKind kind, std::string data) override {
    auto st = Write(ctx, kind, data);
    std::lock_guard lk(mu_);
    if (!holdTexts_ || kind != MessageKind::text) return std::make_shared<EndedWrite>(st);
    held_.push_back(std::make_shared<heldWrite>());
    return held_.back();
  }
  Result<WSMessage> Read() override { return fail("not readable"); }
  void SetReadLimit(size_t) override {}
  void Close(int, std::string_view) override {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

  void failNextFrames(int n) {
    std::lock_guard lk(mu_);
    failFrames_ = n;
  }
  void failTexts(bool on) {
    std::lock_guard lk(mu_);
    failTexts_ = on;
  }
  void holdTexts(bool on) {
    std::lock_guard lk(mu_);
    holdTexts_ = on;
  }
  // Ends every held text write with `st`.
  void releaseTexts(const Status& st) {
    std::vector<std::shared_ptr<heldWrite>> held;
    {
      std::lock_guard lk(mu_);
      held.swap(held_);
    }
    for (auto& h : held) h->release(st);
  }
  // Runs during every frame write (outside the lock), for example to move a clock.
  void duringFrameWrite(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    during_ = std::move(fn);
  }
  std::vector<WrittenFrame> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  std::vector<nlohmann::json> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  // Screen metadata messages only.
  std::vector<nlohmann::json> metas() {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (auto& t : texts_)
      if (t.is_object() && t.contains("monitor")) out.push_back(t);
    return out;
  }
  // "frame" / "text" in the order written.
  std::vector<std::string> order() {
    std::lock_guard lk(mu_);
    return order_;
  }
  size_t frameCount() {
    std::lock_guard lk(mu_);
    return frames_.size();
  }

 private:
  // A write whose outcome the test gives; asking for it before then is a test error.
  class heldWrite final : public PendingWrite {
   public:
    bool Done() override {
      std::lock_guard lk(mu_);
      return st_.has_value();
    }
    Status Wait() override {
      std::lock_guard lk(mu_);
      if (!st_) {
        ADD_FAILURE() << "waited for a held write";
        return fail("held");
      }
      return *st_;
    }
    Clock::time_point EndedAt() override { return Clock::now(); }
    void release(const Status& st) {
      std::lock_guard lk(mu_);
      st_ = st;
    }

   private:
    std::mutex mu_;
    std::optional<Status> st_;
  };

  std::mutex mu_;
  std::vector<WrittenFrame> frames_;
  std::vector<nlohmann::json> texts_;
  std::vector<std::string> order_;
  int failFrames_ = 0;
  bool failTexts_ = false;
  bool holdTexts_ = false;
  std::vector<std::shared_ptr<heldWrite>> held_;
  bool closed_ = false;
  std::function<void()> during_;
};

// Counts the frames handed to the sink.
class CountingSink : public transport::FrameSink {
 public:
  void OnFrame(const transport::Frame& f) override {
    std::lock_guard lk(mu_);
    seqs_.push_back(uint16_t(f.Header[4] << 8 | f.Header[5]));
  }
  std::vector<uint16_t> seqs() {
    std::lock_guard lk(mu_);
    return seqs_;
  }

 private:
  std::mutex mu_;
  std::vector<uint16_t> seqs_;
};

using Env = std::map<std::string, std::string>;

// An App attached to a FrameConn and a FakeSource, share approved, with a manual monotonic
// clock (the pacing sleep moves it) and a fixed wall clock that moves with it.
struct LoopRig {
  std::shared_ptr<PageLog> page = std::make_shared<PageLog>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::chrono::system_clock::time_point wallBase = std::chrono::system_clock::now();
  std::unique_ptr<App> app;
  std::shared_ptr<FrameConn> conn = std::make_shared<FrameConn>();
  FakeSource* src = nullptr;
  // The source the App made for itself, before the fake took its place.
  std::unique_ptr<capture::Source> made;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  // The connection's session (on `conn`), current in the App.
  ClientSessionPtr client;

  explicit LoopRig(Env env = {}, std::vector<capture::Rect> displays = {{0, 0, 64, 48}}) {
    auto c = clock;
    auto base = wallBase;
    auto startMono = c->now();
    app = sessiontest::testApp(std::move(env), page, [c, base, startMono] {
      return base +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(c->now() - startMono);
    });
    auto s = std::make_unique<FakeSource>(std::move(displays));
    src = s.get();
    made = std::move(app->capSrc);
    app->capSrc = std::move(s);
    app->monoClock = [c] { return c->now(); };
    app->pacingSleep = [c](Clock::duration d) { c->advance(d); };
    app->frameSink = sink;
    app->startCapture = [] {};  // runs are started by the tests themselves
    reconnect();
  }

  // A new session on `conn` (fresh negotiation and collector) replaces the current one.
  void reconnect() {
    auto c = clock;
    auto next = std::make_shared<ClientSession>(
        conn, Context::withCancel(app->appCtx), app->newNegotiation(),
        std::make_shared<telemetry::Collector>("v1.0.0", [c] { return c->now(); }));
    ClientSessionPtr old = std::exchange(client, next);
    std::lock_guard lk(app->mu);
    app->session = next;
  }

  ~LoopRig() {
    if (app) app->shutdown(false);
  }

  // Attaches and approves share in the gate (the customer's approval).
  void approve() {
    app->consent->setAttached(true);
    ASSERT_TRUE(app->consent->approveShare().has_value());
  }

  std::shared_ptr<shareSession> session() {
    return newShareSession(app->appCtx, app->consent->epoch());
  }

  // Runs one send loop on this thread. Every pacing sleep moves the clock, counts an
  // iteration and calls `after` with the count; the run is asked to stop once `after`
  // returns false. Returns the number of iterations.
  int runLoop(const std::function<bool(int)>& after) {
    auto sess = session();
    int k = 0;
    auto c = clock;
    app->pacingSleep = [&, c](Clock::duration d) {
      c->advance(d);
      sleeps.push_back(d);
      if (!after(++k)) sess->requestStop();
    };
    app->sendScreenshots(sess, client);
    EXPECT_FALSE(sess->isRunning());
    auto c2 = clock;
    app->pacingSleep = [c2](Clock::duration d) { c2->advance(d); };
    return k;
  }
  // For runs on a thread of their own: a real 1 ms sleep keeps the loop from spinning, and
  // the clock still moves by each pacing sleep.
  void paceInRealTime() {
    auto c = clock;
    app->pacingSleep = [c](Clock::duration d) {
      c->advance(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  int runIterations(int n) {
    return runLoop([n](int k) { return k < n; });
  }
  std::vector<Clock::duration> sleeps;
};

}  // namespace sd::screentest
