#pragma once
// Pieces of the control-channel tests: captured log lines, a page sink that records its
// scripts, a connection stand-in that records what is written, and an App built for tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "protocol/ws_conn.h"
#include "test_platform.h"

namespace sd::sessiontest {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` passes (generous: the machine is shared).
inline bool eventually(const std::function<bool()>& pred, Clock::duration limit = 30s) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Lines {
 public:
  static Lines& get() {
    static Lines l;
    return l;
  }
  void start() {
    clear();
    setLogCapture(&Lines::capture);
  }
  void stop() { setLogCapture(nullptr); }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  bool has(const std::string& line) {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool hasPrefix(const std::string& prefix) {
    std::lock_guard lk(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }
  bool waitFor(const std::string& line) {
    return eventually([&] { return has(line); });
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

class PageLog : public uiSink {
 public:
  void dispatch(std::function<void()> fn) override {
    if (fn) fn();
  }
  void eval(const std::string& script) override {
    std::lock_guard lk(mu_);
    scripts_.push_back(script);
  }
  bool present() const override { return false; }
  void terminate() override { terminated_.fetch_add(1); }

  bool saw(const std::string& script) {
    std::lock_guard lk(mu_);
    return std::find(scripts_.begin(), scripts_.end(), script) != scripts_.end();
  }
  std::vector<std::string> scripts() {
    std::lock_guard lk(mu_);
    return scripts_;
  }
  int terminated() const { return terminated_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::string> scripts_;
  std::atomic<int> terminated_{0};
};

// Records writes; reads wait until Close.
class RecordingConn : public WSConn {
 public:
  Status Write(const ContextPtr& ctx, MessageKind, std::string_view data) override {
    if (ctx && ctx->done()) return fail(*ctx->err());
    std::lock_guard lk(mu_);
    if (closed_) return fail("closed");
    writes_.emplace_back(data);
    return {};
  }
  Result<WSMessage> Read() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return fail("closed");
  }
  void SetReadLimit(size_t) override {}
  void Close(int code, std::string_view) override {
    std::lock_guard lk(mu_);
    closed_ = true;
    closeCode_ = code;
    cv_.notify_all();
  }
  std::vector<std::string> writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  bool closed_ = false;
  int closeCode_ = 0;
};

// An App with the given environment, a recording page and the test platform (no desktop
// services); URLs go to `openURL` (default: nowhere).
inline std::unique_ptr<App> testApp(
    std::map<std::string, std::string> vars, std::shared_ptr<PageLog> page,
    std::function<std::chrono::system_clock::time_point()> wall = {},
    std::function<void(const std::string&)> openURL = {}) {
  AppConfig cfg;
  cfg.env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto platform = std::make_shared<sd::testing::TestPlatform>();
  platform->onOpenURL = std::move(openURL);
  cfg.platform = std::move(platform);
  cfg.wallClock = std::move(wall);
  auto app = NewApp(std::move(cfg));
  app->setUI(page);
  return app;
}

// Makes `c` the App's current connection: a session of its own under a child of the App's
// context (the session before it, if any, is let go outside the lock).
inline ClientSessionPtr attachConn(App& app, WSConnPtr c) {
  auto s = app.newSession(std::move(c), Context::withCancel(app.appCtx));
  ClientSessionPtr old;
  {
    std::lock_guard lk(app.mu);
    old = std::exchange(app.session, s);
  }
  return s;
}

}  // namespace sd::sessiontest
