#pragma once
// Shared pieces of the consent tests: captured log lines, a recording page sink, a clock
// the test moves by hand, a stand-in for the screen send loop whose frame writes can be
// held, and a notice writer that records (and can hold or fail) what it is given.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "consent_gate_fixture.h"
#include "base/log.h"
#include "test_platform.h"

namespace sd::consenttest {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` passes (generous limits: the machine is shared).
inline bool eventually(const std::function<bool()>& pred, Clock::duration limit = 20s) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Process-wide capture of standard-output lines.
class LogLines {
 public:
  static LogLines& get() {
    static LogLines l;
    return l;
  }
  void start() {
    clear();
    setLogCapture(&LogLines::capture);
  }
  void stop() { setLogCapture(nullptr); }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  int count(const std::string& line) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool waitFor(const std::string& line, Clock::duration limit = 20s) {
    return eventually([&] { return count(line) > 0; }, limit);
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  static void capture(std::string_view line) {
    auto& l = get();
    std::lock_guard lk(l.mu_);
    l.lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A page sink that records every script; functions run at once.
class RecordingUI : public uiSink {
 public:
  void dispatch(std::function<void()> fn) override {
    dispatched_.fetch_add(1);
    if (fn) fn();
  }
  void eval(const std::string& script) override {
    std::lock_guard lk(mu_);
    scripts_.push_back(script);
  }
  bool present() const override { return true; }
  void terminate() override {}

  std::vector<std::string> scripts() {
    std::lock_guard lk(mu_);
    return scripts_;
  }
  std::string last() {
    std::lock_guard lk(mu_);
    return scripts_.empty() ? std::string() : scripts_.back();
  }
  bool saw(const std::string& script) {
    std::lock_guard lk(mu_);
    return std::find(scripts_.begin(), scripts_.end(), script) != scripts_.end();
  }
  int dispatched() const { return dispatched_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::string> scripts_;
  std::atomic<int> dispatched_{0};
};

// The release functions, counted.
struct Releases {
  std::mutex mu;
  std::vector<bool> buttons;
  std::vector<std::string> keys;

  void install(App& app) {
    std::lock_guard lk(app.mu);
    app.releaseMouse = [this](bool right) {
      std::lock_guard l(mu);
      buttons.push_back(right);
    };
    app.releaseKey = [this](const std::string& name) {
      std::lock_guard l(mu);
      keys.push_back(name);
    };
  }
  size_t buttonCount() {
    std::lock_guard l(mu);
    return buttons.size();
  }
  std::vector<std::string> keyList() {
    std::lock_guard l(mu);
    return keys;
  }
};

// Stands in for the screen send loop: one run per share session, each frame bracketed by
// beginSend/endSend like the frame writer. Writes can be held to simulate a slow link; a
// held write ends when released or, if `honourCancel`, when the run's context is
// cancelled.
class FakeSendLoop {
 public:
  explicit FakeSendLoop(App& app) : app_(app) {
    app_.startCapture = [this] { start(); };
  }
  ~FakeSendLoop() {
    {
      std::lock_guard lk(mu_);
      for (auto& s : sessions_) s->requestStop();
    }
    release();
    join();
  }

  void holdWrites(bool honourCancel = true) {
    std::lock_guard lk(mu_);
    hold_ = true;
    honourCancel_ = honourCancel;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  bool waitInWrite(Clock::duration limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return inHeldWrite_; });
  }
  void join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  int runs() const { return runs_.load(); }
  int frames() const { return frames_.load(); }

 private:
  void start() {
    if (app_.closing.load() || !app_.consent->shareAllowed()) return;
    uint64_t e = app_.consent->epoch();
    std::shared_ptr<shareSession> sess;
    {
      std::lock_guard lk(app_.mu);
      if (app_.stopPendingLocked(true)) return;
      if (app_.shareSess && app_.shareSess->isRunning()) return;
      sess = newShareSession(app_.appCtx, e);
      app_.shareSess = sess;
    }
    runs_.fetch_add(1);
    std::lock_guard lk(mu_);
    sessions_.push_back(sess);
    threads_.emplace_back([this, sess] { loop(sess); });
  }

  void loop(const std::shared_ptr<shareSession>& s) {
    auto wake = s->ctx->onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    while (!s->stopped() && app_.consent->epochMatches(s->epoch)) {
      ConsentBracket inFlight = app_.consent->beginSend();
      if (!inFlight) break;
      write(s);
      inFlight.release();
      frames_.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
    s->ctx->removeOnDone(wake);
    s->finish();
  }

  void write(const std::shared_ptr<shareSession>& s) {
    std::unique_lock lk(mu_);
    if (!hold_) return;
    inHeldWrite_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_ || (honourCancel_ && s->ctx->done()); });
    inHeldWrite_ = false;
  }

  App& app_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool honourCancel_ = true;
  bool inHeldWrite_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<shareSession>> sessions_;
  std::atomic<int> runs_{0};
  std::atomic<int> frames_{0};
};

// Records notices; can hold writes until released, or fail them.
class RecordingWriter : public consentNoticeWriter {
 public:
  Status Write(const ContextPtr& ctx, WsMessageKind kind, std::string_view data) override {
    std::unique_lock lk(mu_);
    ++calls_;
    if (kind != WsMessageKind::text) wrongKind_ = true;
    if (failWith_) return fail(*failWith_);
    if (hold_) {
      inHeld_ = true;
      cv_.notify_all();
      // Like a socket write, a held write gives up when its context ends.
      while (hold_ && !ctx->done()) cv_.wait_for(lk, 5ms);
      inHeld_ = false;
      if (auto err = ctx->err()) return fail(*err);
    }
    msgs_.emplace_back(data);
    cv_.notify_all();
    return {};
  }

  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  void failWith(std::string text) {
    std::lock_guard lk(mu_);
    failWith_ = Error(std::move(text));
  }
  bool waitHeld(Clock::duration limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return inHeld_; });
  }
  bool waitCount(size_t n, Clock::duration limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return msgs_.size() >= n; });
  }
  // Waits until the newest notice has `state`.
  bool waitState(const std::string& state, Clock::duration limit = 20s) {
    return eventually(
        [&] {
          auto m = messages();
          return !m.empty() && m.back()["consent"]["state"] == state;
        },
        limit);
  }
  std::vector<nlohmann::json> messages() {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& m : msgs_) out.push_back(nlohmann::json::parse(m));
    return out;
  }
  std::vector<std::string> raw() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool wrongKind() {
    std::lock_guard lk(mu_);
    return wrongKind_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> msgs_;
  bool hold_ = false;
  bool inHeld_ = false;
  bool wrongKind_ = false;
  int calls_ = 0;
  std::optional<Error> failWith_;
};

// An App as NewApp makes it, with an empty environment, the test platform (no desktop
// services), a recording page sink and captured log lines.
inline std::unique_ptr<App> makeTestApp(Lookup env = nullptr) {
  AppConfig cfg;
  cfg.env =
      env ? std::move(env)
          : Lookup([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  cfg.platform = std::make_shared<sd::testing::TestPlatform>();
  return NewApp(std::move(cfg));
}

}  // namespace sd::consenttest
