#pragma once
// A small X client for tests that records the input events it receives: a full-screen
// window with the keyboard focus that selects key, button and motion events. It can also
// play a minimal window manager that keeps EWMH desktops (_NET_NUMBER_OF_DESKTOPS,
// _NET_CURRENT_DESKTOP) and records desktop-switch requests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace sd::testing {

struct RecordedEvent {
  enum Kind { KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion, DesktopRequest };
  Kind kind = KeyPress;
  uint32_t detail = 0;  // keycode or button; the requested desktop for DesktopRequest
  uint32_t keysym = 0;  // key events: the keysym of the keycode's first column at arrival
  int x = 0, y = 0;     // root coordinates
  uint16_t state = 0;   // modifier and button mask

  // UTF-8 text of a character keysym ("" for function keys).
  std::string text() const;
};

class XRecorder {
 public:
  // Connects to `display`; with `desktops` > 0 it also acts as the window manager with
  // that many desktops (the current one is 0).
  explicit XRecorder(const std::string& display, int desktops = 0);
  ~XRecorder();
  XRecorder(const XRecorder&) = delete;
  XRecorder& operator=(const XRecorder&) = delete;

  bool ready() const { return ready_; }
  std::vector<RecordedEvent> events();
  void clear();
  // Waits until `pred` holds for the events so far (true) or the timeout passes (false).
  bool waitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The text typed so far (key presses of character keysyms, in order).
  std::string typedText();
  // The current desktop as the window manager keeps it.
  int currentDesktop() const { return current_; }

 private:
  void run();
  uint32_t keysymOf(uint8_t keycode);
  void setDesktopProperty(uint32_t atom, uint32_t value);

  xcb_connection_t* c_ = nullptr;
  uint32_t root_ = 0, window_ = 0;
  uint32_t atomCurrent_ = 0, atomNumber_ = 0;
  bool ready_ = false;
  std::atomic<int> current_{0};
  int desktops_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::thread thread_;
};

}  // namespace sd::testing
