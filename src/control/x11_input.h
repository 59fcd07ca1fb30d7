#pragma once
// Input injection on an X server through the XTest extension (xcb).
//
// Key names resolve to keysyms; a keysym that the current keyboard map has in its first
// column uses that keycode, any other keysym (and every character typed as text) is bound
// for the moment to a spare keycode (one without symbols). Spare bindings are reused
// least-recently-used first, stay in place while their key is held, and are removed again
// by resetKeyboard and on destruction.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "control/input_backend.h"

struct xcb_connection_t;

namespace sd {

class X11InputBackend : public InputBackend {
 public:
  // `display` empty: the DISPLAY of `env`.
  explicit X11InputBackend(std::string display = "", Lookup env = osLookup());
  ~X11InputBackend() override;
  X11InputBackend(const X11InputBackend&) = delete;
  X11InputBackend& operator=(const X11InputBackend&) = delete;

  std::pair<int, int> getCursorPosition() override;
  void moveMouse(int x, int y) override;
  void mouseDown(int x, int y, bool right, int clickCount) override;
  void mouseUp(int x, int y, bool right, int clickCount) override;
  void mouseDrag(int x, int y, bool right) override;
  void scrollWheel(int delta) override;
  void keyDown(KeySym32 key) override;
  void keyUp(KeySym32 key) override;
  void typeUnicode(std::u16string_view units) override;
  void finishText() override;
  void resetKeyboard() override;
  Status switchDesktop(int step) override;
  Status openOverview() override;

  // Number of spare keycodes found in the keyboard map (0 before the first connection).
  size_t spareKeycodes();

 private:
  struct Spare {
    uint8_t keycode = 0;
    KeySym32 sym = 0;  // 0: unbound
    uint64_t lastUse = 0;
    int pins = 0;
  };

  bool connectLocked();
  void disconnectLocked();
  void loadKeymapLocked();
  void clearSparesLocked();
  void bindLocked(Spare& s, KeySym32 sym);
  uint8_t keycodeLocked(KeySym32 sym, bool mayBind);
  Spare* spareForLocked(KeySym32 sym, bool mayBind);
  void fakeKeyLocked(uint8_t keycode, bool press);
  void fakeButtonLocked(uint8_t button, bool press);
  void syncLocked();
  void flushLocked();
  std::string displayName() const;

  std::mutex mu_;
  std::string display_;
  Lookup env_;
  xcb_connection_t* conn_ = nullptr;
  uint32_t root_ = 0;
  bool reported_ = false;
  bool reportedNoSpare_ = false;
  uint8_t minKeycode_ = 8, maxKeycode_ = 255;
  std::unordered_map<KeySym32, uint8_t> base_;
  std::vector<Spare> spares_;
  std::unordered_map<KeySym32, uint8_t> held_;
  uint64_t useClock_ = 0;
  size_t textChunks_ = 0;
};

}  // namespace sd
