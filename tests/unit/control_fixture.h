/*
 * Turns asynchronous effects and platform calls into values a test can compare: conditions are
 * polled up to a deadline, and log lines and backend calls become lists of strings. The log lines
 * sit in one static store shared by the whole process, so only one CapturedLog should live at a
 * time; a new one empties the store and its destructor removes the hook. Lines and calls are
 * locked and handed out as copies because the code under test may produce them on other threads.
 */
#pragma once
// Shared pieces of the remote-control tests: captured log lines, a backend that records
// the platform calls (click counts are not visible on X, so they are checked here) and a
// clock moved by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "control/input.h"

namespace sd::controltest {

using namespace std::chrono_literals;

// The predicate is tested before the clock, so one that already holds returns without sleeping.
// The long limit costs time only when a test fails.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::steady_clock::duration limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Standard-output lines, captured while an instance lives.
class CapturedLog {
 public:
  CapturedLog() {
    // Emptied before the hook is installed, so no line of the new capture is lost.
    clear();
    setLogCapture(&CapturedLog::capture);
  }
  ~CapturedLog() { setLogCapture(nullptr); }
  static std::vector<std::string> lines() {
    std::lock_guard lk(mu());
    return store();
  }
  static void clear() {
    std::lock_guard lk(mu());
    store().clear();
  }
  // Counts whole lines that are equal, not lines that contain the text.
  static int count(const std::string& line) {
    auto l = lines();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }

 private:
  static std::mutex& mu() {
    // Created on first use, and as the function is inline there is one mutex for all test files of
    // the program.
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
  static void capture(std::string_view line) {
    std::lock_guard lk(mu());
    // The view is copied into a string because it need not stay valid after the call.
    store().emplace_back(line);
  }
};

// The number of threads of this process.
inline int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "Threads:" has 8 characters; stoi skips the blanks that follow it.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Records every platform call as a short text.
class RecordingBackend : public InputBackend {
 public:
  // Tests set these directly to place the pointer; otherwise only moves and drags change them, not
  // presses.
  int cursorX = 0, cursorY = 0;
  // Returned after the call has been recorded, so a failing switch still appears in calls().
  Status desktopResult;
  Status overviewResult;

  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  std::pair<int, int> getCursorPosition() override { return {cursorX, cursorY}; }
  void moveMouse(int x, int y) override {
    cursorX = x;
    cursorY = y;
    add("move " + std::to_string(x) + "," + std::to_string(y));
  }
  void mouseDown(int x, int y, bool right, int count) override {
    // A right press at 100,50 with count 2 gives "rdown 100,50 n=2".
    add(std::string(right ? "rdown " : "ldown ") + std::to_string(x) + "," + std::to_string(y) +
        " n=" + std::to_string(count));
  }
  void mouseUp(int x, int y, bool right, int count) override {
    add(std::string(right ? "rup " : "lup ") + std::to_string(x) + "," + std::to_string(y) +
        " n=" + std::to_string(count));
  }
  void mouseDrag(int x, int y, bool right) override {
    cursorX = x;
    cursorY = y;
    add(std::string(right ? "rdrag " : "ldrag ") + std::to_string(x) + "," + std::to_string(y));
  }
  void scrollWheel(int delta) override { add("wheel " + std::to_string(delta)); }
  void keyDown(KeySym32 k) override { add("kdown " + std::to_string(k)); }
  void keyUp(KeySym32 k) override { add("kup " + std::to_string(k)); }
  void typeUnicode(std::u16string_view units) override {
    // Counts UTF-16 units, so one emoji adds 2.
    add("type " + std::to_string(units.size()));
  }
  void finishText() override { add("text end"); }
  void resetKeyboard() override { add("reset keyboard"); }
  Status switchDesktop(int step) override {
    add("desktop " + std::to_string(step));
    return desktopResult;
  }
  Status openOverview() override {
    add("overview");
    return overviewResult;
  }

 private:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A clock the test moves by hand.
struct ManualClock {
  // Starts an hour past the zero point, so the first reading differs from a default time_point.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point() + 1h;
  Input::NowFunc fn() {
    // Refers to this object, so later changes of t are seen and the clock must outlive the Input
    // using it.
    return [this] { return t; };
  }
};

}  // namespace sd::controltest
