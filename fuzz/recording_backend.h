/*
 * Overridden input actions build an InputCall and pass it to add(), which appends it to one
 * mutex-guarded list. take() hands that list over in call order and starts a new one. Cursor
 * queries are answered from two plain fields and leave no record.
 */
#pragma once
// An input backend that records every call as a value, for the input fuzz targets.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/input_backend.h"

namespace sd::fuzz {

struct InputCall {
  enum Kind {
    move,
    down,
    up,
    drag,
    wheel,
    keyDown,
    keyUp,
    type,
    finishText,
    reset,
    desktop,
    overview
  };
  Kind kind;
  int x = 0, y = 0;
  bool right = false;
  // Holds the count of a down or up, the delta of a wheel or the step of a desktop call:
  // scrollWheel(-2) records wheel with count -2.
  int count = 0;
  KeySym32 key = 0;
  std::u16string units;
};

class RecordingBackend : public InputBackend {
 public:
  // Not covered by mu_, so set these only while no other thread uses the backend.
  int cursorX = 0, cursorY = 0;

  std::vector<InputCall> take() {
    std::lock_guard lk(mu_);
    // Swapping under the lock means a concurrent call lands in this batch or the next, never both.
    return std::exchange(calls_, {});
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }

  std::pair<int, int> getCursorPosition() override { return {cursorX, cursorY}; }
  void moveMouse(int x, int y) override {
    cursorX = x;
    cursorY = y;
    add({.kind = InputCall::move, .x = x, .y = y});
  }
  // Leaves the cursor alone: after moveMouse(3, 4), mouseDown(9, 9) still reports (3, 4).
  void mouseDown(int x, int y, bool right, int count) override {
    add({.kind = InputCall::down, .x = x, .y = y, .right = right, .count = count});
  }
  void mouseUp(int x, int y, bool right, int count) override {
    add({.kind = InputCall::up, .x = x, .y = y, .right = right, .count = count});
  }
  void mouseDrag(int x, int y, bool right) override {
    cursorX = x;
    cursorY = y;
    add({.kind = InputCall::drag, .x = x, .y = y, .right = right});
  }
  void scrollWheel(int delta) override { add({.kind = InputCall::wheel, .count = delta}); }
  void keyDown(KeySym32 k) override { add({.kind = InputCall::keyDown, .key = k}); }
  void keyUp(KeySym32 k) override { add({.kind = InputCall::keyUp, .key = k}); }
  void typeUnicode(std::u16string_view units) override {
    // Copied because the view need not outlive the call.
    add({.kind = InputCall::type, .units = std::u16string(units)});
  }
  void finishText() override { add({.kind = InputCall::finishText}); }
  void resetKeyboard() override { add({.kind = InputCall::reset}); }
  Status switchDesktop(int step) override {
    add({.kind = InputCall::desktop, .count = step});
    return {};
  }
  Status openOverview() override {
    add({.kind = InputCall::overview});
    return {};
  }

 private:
  void add(InputCall c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<InputCall> calls_;
};

}  // namespace sd::fuzz
