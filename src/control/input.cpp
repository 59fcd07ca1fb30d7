/*
 * Turns pointer, key, text and desktop requests into backend calls. A press records the button,
 * place and time; later moves read that state to choose between drag and plain move, and a release
 * ends the drag. The lock covers only this state: each method copies what it needs and calls the
 * backend after unlocking, so a slow backend call does not hold up other threads at the lock.
 */
#include "control/input.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/log_format.h"
#include "control/text.h"

namespace sd {

namespace {

constexpr auto kMultiClickInterval = std::chrono::milliseconds(500);
constexpr int kMultiClickDistance = 4;
constexpr int kMaxClickCount = 3;

}  // namespace

Input::Input(std::shared_ptr<InputBackend> backend, NowFunc now)
    : backend_(std::move(backend)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::pair<int, int> Input::inputCursorPos() {
  return backend_->getCursorPosition();
}

void Input::MoveMouse(int x, int y) {
  bool dragging, button;
  {
    std::lock_guard lk(mu_);
    dragging = ptr_.dragging;
    button = ptr_.dragButton;
  }
  if (dragging) {
    backend_->mouseDrag(x, y, button);
  } else {
    backend_->moveMouse(x, y);
  }
}

void Input::MouseDown(bool right) {
  auto [x, y] = backend_->getCursorPosition();
  auto t = now_();
  int count;
  {
    std::lock_guard lk(mu_);
    // Measured from the previous press, not the first of the series: presses on one spot at 0, 400
    // and 800 ms count 1, 2, 3, a fourth at 1200 ms stays at 3, and one at 1800 ms starts again at
    // 1. Distance is checked per axis, so a shift of (4, 4) still continues the series.
    bool continues = ptr_.lastClickTime && t - *ptr_.lastClickTime <= kMultiClickInterval &&
                     right == ptr_.lastClickButton &&
                     std::abs(x - ptr_.lastClickX) <= kMultiClickDistance &&
                     std::abs(y - ptr_.lastClickY) <= kMultiClickDistance;
    ptr_.clickCount = continues ? std::min(ptr_.clickCount + 1, kMaxClickCount) : 1;
    ptr_.lastClickTime = t;
    ptr_.lastClickX = x;
    ptr_.lastClickY = y;
    ptr_.lastClickButton = right;
    ptr_.dragging = true;
    ptr_.dragButton = right;
    count = ptr_.clickCount;
  }
  backend_->mouseDown(x, y, right, count);
}

void Input::MouseUp(bool right) {
  auto [x, y] = backend_->getCursorPosition();
  int count;
  {
    std::lock_guard lk(mu_);
    // After left down then right down, right is the drag button, so releasing left leaves the drag
    // running.
    if (ptr_.dragging && ptr_.dragButton == right) ptr_.dragging = false;
    // The release carries the count of the latest press, so both halves of a double click report
    // 2.
    count = ptr_.clickCount;
  }
  backend_->mouseUp(x, y, right, count);
}

void Input::ScrollWheel(int delta) {
  backend_->scrollWheel(delta);
}

void Input::KeyDown(std::string_view name) {
  if (auto key = lookupKey(name)) backend_->keyDown(*key);
}

void Input::KeyUp(std::string_view name) {
  if (auto key = lookupKey(name)) backend_->keyUp(*key);
}

void Input::KeyPress(std::string_view name) {
  if (auto key = lookupKey(name)) {
    backend_->keyDown(*key);
    backend_->keyUp(*key);
  }
}

void Input::TypeText(std::string_view text) {
  auto chunks = utf16Chunks(text, kTypeChunkUnits);
  // Empty text returns here, so finishText runs only after something was typed.
  if (chunks.empty()) return;
  for (const auto& c : chunks) backend_->typeUnicode(c);
  backend_->finishText();
}

void Input::SpacesControl(const std::string& action) {
  if (action == "left" || action == "right") {
    if (auto st = backend_->switchDesktop(action == "left" ? -1 : 1); !st) {
      logf("spaces {} failed: {}", action, st.error());
    }
  } else if (action == "mission_control") {
    if (auto st = backend_->openOverview(); !st) {
      logf("spaces: mission_control failed: {}", st.error());
    }
  } else {
    logf("spaces: unknown action {}", goQuoteCut(action));
  }
}

void Input::resetForConnection() {
  {
    std::lock_guard lk(mu_);
    // Clearing lastClickTime makes the next press count as 1. No button release is posted here.
    ptr_ = PointerState{};
  }
  backend_->resetKeyboard();
}

PointerState Input::pointerState() const {
  std::lock_guard lk(mu_);
  return ptr_;
}

}  // namespace sd
