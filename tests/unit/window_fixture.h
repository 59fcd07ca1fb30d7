#pragma once
// Pieces of the window tests: a window stand-in that records what the program asks of it
// and runs queued functions when told, captured console lines, and an App built for tests.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "test_platform.h"
#include "ui/webview.h"

namespace sd::windowtest {

using namespace std::chrono_literals;

class FakeWebView : public WebView {
 public:
  void setTitle(const std::string& title) override { record("title " + title); }
  void setSize(int width, int height, SizeHint hint) override {
    record(fmt::format("size {}x{} {}", width, height, hint == SizeHint::fixed ? "fixed" : "none"));
  }
  void bind(const std::string& name, BindingFn fn) override {
    std::lock_guard lk(mu_);
    bound.push_back(name);
    fns[name] = std::move(fn);
  }
  void init(const std::string& script) override { record("init " + script); }
  void navigate(const std::string& url) override { record("navigate " + url); }
  void run() override {
    if (onRun) onRun(*this);
  }
  void dispatch(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  void eval(const std::string& script) override {
    std::lock_guard lk(mu_);
    evals.push_back(script);
  }
  void terminate() override { record("terminate"); }

  // Runs queued functions (and those they queue) on the calling thread.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  size_t queued() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

  // Calls a binding as the page would and waits (up to 30 s) for its answer; queued page
  // calls are run afterwards.
  Result<nlohmann::json> call(const std::string& name,
                              nlohmann::json args = nlohmann::json::array()) {
    BindingFn fn;
    {
      std::lock_guard lk(mu_);
      auto it = fns.find(name);
      if (it == fns.end()) return fail("no binding " + name);
      fn = it->second;
    }
    auto done = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto fut = done->get_future();
    fn(args, [done](Result<nlohmann::json> r) { done->set_value(std::move(r)); });
    if (fut.wait_for(30s) != std::future_status::ready) return fail("no answer");
    auto r = fut.get();
    drain();
    return r;
  }

  std::vector<std::string> snapshot(const std::vector<std::string>& v) {
    std::lock_guard lk(mu_);
    return v;
  }

  std::function<void(FakeWebView&)> onRun;
  std::vector<std::string> calls;
  std::vector<std::string> bound;
  std::vector<std::string> evals;
  std::map<std::string, BindingFn> fns;

 private:
  void record(std::string s) {
    std::lock_guard lk(mu_);
    calls.push_back(std::move(s));
  }
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

// Process-wide capture of standard-output lines.
class Captured {
 public:
  static Captured& get() {
    static Captured c;
    return c;
  }
  void start() {
    {
      std::lock_guard lk(mu_);
      lines_.clear();
    }
    setLogCapture(&Captured::capture);
  }
  void stop() { setLogCapture(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  static void capture(std::string_view line) {
    auto& c = get();
    std::lock_guard lk(c.mu_);
    c.lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::unique_ptr<App> testApp(std::map<std::string, std::string> vars = {}) {
  AppConfig cfg;
  cfg.env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  cfg.platform = std::make_shared<sd::testing::TestPlatform>();
  return NewApp(std::move(cfg));
}

}  // namespace sd::windowtest
