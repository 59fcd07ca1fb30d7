/*
 * Turns mouse, key and text requests into XTest events on an X connection that is opened on first
 * use and shared under mu_. An event method takes the lock, has connectLocked open or replace the
 * connection, queues its fake events and flushes them. Keys pass through a table read from the
 * server's keyboard map or, failing that, through spare keycodes bound on demand; held_ remembers
 * which keycode each pressed key went out on. switchDesktop and openOverview stay outside this
 * state: one opens a connection of its own, the other runs a helper program.
 */
#include "control/x11_input.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/log_format.h"
#include "base/subprocess.h"
#include "platform/x11_connect.h"

namespace sd {

namespace {

constexpr uint8_t kLeftButton = 1;
constexpr uint8_t kRightButton = 3;
constexpr uint8_t kWheelUp = 4;
constexpr uint8_t kWheelDown = 5;
// A round trip every this many text chunks bounds the server's backlog and drains the
// mapping notifications that each binding sends back.
constexpr size_t kChunksPerSync = 16;

// xcb allocates replies with malloc and leaves them to the caller, so they must go back through
// free, not delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

// Coordinates are 16-bit on the wire. A bare cast would wrap 40000 to -25536 and throw the pointer
// to the other side; clamping gives 32767.
int16_t clampCoord(int v) {
  return static_cast<int16_t>(std::clamp(v, -32768, 32767));
}

// The keysym a character is typed with: Latin-1 keysyms are the code point itself, every
// other character uses the Unicode keysym range.
KeySym32 keysymForChar(char32_t cp) {
  // U+00E9 stays 0xE9, while U+3042 becomes 0x01003042. Control characters must be handled before
  // this call, as typeUnicode does.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000u | cp;
}

// The 0 for only_if_exists makes the server create an unknown name, so XCB_ATOM_NONE comes back
// only when the request itself fails.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<uint32_t> cardinalProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t a) {
  auto cookie = xcb_get_property(c, 0, w, a, XCB_ATOM_CARDINAL, 0, 1);
  XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
  // A property that does not exist arrives as a reply with format 0, so it ends here together with
  // wrongly typed and empty ones.
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
  return *static_cast<uint32_t*>(xcb_get_property_value(r.get()));
}

}  // namespace

X11InputBackend::X11InputBackend(std::string display, Lookup env)
    : display_(std::move(display)), env_(std::move(env)) {}

X11InputBackend::~X11InputBackend() {
  std::lock_guard lk(mu_);
  // Bindings live in the server's keyboard map and would outlast this client. They are removed
  // while the connection still works, and the round trip makes sure the server has handled the
  // removal before the disconnect.
  if (conn_ && !xcb_connection_has_error(conn_)) {
    clearSparesLocked();
    syncLocked();
  }
  disconnectLocked();
}

std::string X11InputBackend::displayName() const {
  if (!display_.empty()) return display_;
  return lookupValue(env_, "DISPLAY");
}

// Returns at once on a healthy connection; a broken one is dropped with all its tables and opened
// anew. A failure is logged once, and only a later success arms the message again, so repeated
// input without a server does not flood the log.
bool X11InputBackend::connectLocked() {
  if (conn_ && !xcb_connection_has_error(conn_)) return true;
  disconnectLocked();
  std::string name = displayName();
  int screenNum = 0;
  xcb_connection_t* c = connectX(name, &screenNum);
  if (xcb_connection_has_error(c)) {
    // A connection in the error state is still an allocated object and has to be released with
    // xcb_disconnect.
    xcb_disconnect(c);
    if (!reported_) {
      logErrf("input: X ディスプレイ {} に接続できないため、入力は届きません", goQuote(name));
      reported_ = true;
    }
    return false;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) {
    xcb_disconnect(c);
    if (!reported_) {
      logErrf("input: X ディスプレイ {} に XTEST 拡張がないため、入力は届きません", goQuote(name));
      reported_ = true;
    }
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto it = xcb_setup_roots_iterator(setup);
  // The roots come as a list without random access, so the default screen is reached by stepping
  // screenNum times; it.rem stops the walk at the end of the list.
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  root_ = it.data ? it.data->root : 0;
  minKeycode_ = setup->min_keycode;
  maxKeycode_ = setup->max_keycode;
  conn_ = c;
  reported_ = false;
  // Needs conn_ and both keycode limits, so it comes after they are set.
  loadKeymapLocked();
  return true;
}

// The tables and held_ describe the server behind this connection and mean nothing for the next
// one, so they are cleared along with it.
void X11InputBackend::disconnectLocked() {
  if (conn_) xcb_disconnect(conn_);
  conn_ = nullptr;
  base_.clear();
  spares_.clear();
  held_.clear();
}

void X11InputBackend::loadKeymapLocked() {
  base_.clear();
  spares_.clear();
  // The usual range 8 to 255 gives 248, which still fits in eight bits.
  uint8_t count = static_cast<uint8_t>(maxKeycode_ - minKeycode_ + 1);
  auto cookie = xcb_get_keyboard_mapping(conn_, minKeycode_, count);
  XcbReply<xcb_get_keyboard_mapping_reply_t> r(
      xcb_get_keyboard_mapping_reply(conn_, cookie, nullptr));
  // Without a reply both tables stay empty, and key lookups then give 0 until the map is loaded
  // again.
  if (!r) return;
  int per = r->keysyms_per_keycode;
  int len = xcb_get_keyboard_mapping_keysyms_length(r.get());
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  if (per <= 0) return;
  // The reply is a flat array with `per` keysyms for each keycode; the first condition stops
  // before a row that is cut short.
  for (int i = 0; i * per + per <= len && i < count; ++i) {
    uint8_t kc = static_cast<uint8_t>(minKeycode_ + i);
    const xcb_keysym_t* row = syms + i * per;
    bool empty = std::all_of(row, row + per, [](xcb_keysym_t s) { return s == 0; });
    if (empty) {
      spares_.push_back(Spare{kc});
      continue;
    }
    // Only the first column counts, because no modifier is pressed along with a key. A symbol
    // found only in a shifted column is therefore typed through a spare keycode.
    if (row[0] != 0) base_.emplace(row[0], kc);  // the lowest keycode wins
  }
}

size_t X11InputBackend::spareKeycodes() {
  std::lock_guard lk(mu_);
  // The result can be ignored: a failed connect has already emptied spares_, so the count is 0.
  connectLocked();
  return spares_.size();
}

// Both columns get the same keysym, so the key gives that symbol with or without Shift. The
// request travels on the same connection as the key events, so the server applies it before a
// press sent afterwards.
void X11InputBackend::bindLocked(Spare& s, KeySym32 sym) {
  xcb_keysym_t row[2] = {sym, sym};
  xcb_change_keyboard_mapping(conn_, 1, s.keycode, 2, row);
  s.sym = sym;
}

// Writes empty rows, which makes the keycodes count as spare when the map is next read. Pins are
// dropped as well, so resetKeyboard releases held keys before calling this.
void X11InputBackend::clearSparesLocked() {
  for (auto& s : spares_) {
    if (s.sym == 0) continue;
    xcb_keysym_t row[2] = {0, 0};
    xcb_change_keyboard_mapping(conn_, 1, s.keycode, 2, row);
    s.sym = 0;
    s.pins = 0;
  }
}

// Reuses an existing binding of the keysym, or else rebinds the unpinned slot with the smallest
// lastUse. With lastUse 5, 2 (pinned) and 3, the third slot is taken; slots never used stand at 0
// and go first. The pointer reaches into spares_ and is good only until the keyboard map is
// reloaded.
X11InputBackend::Spare* X11InputBackend::spareForLocked(KeySym32 sym, bool mayBind) {
  for (auto& s : spares_) {
    if (s.sym == sym) {
      s.lastUse = ++useClock_;
      return &s;
    }
  }
  if (!mayBind) return nullptr;
  Spare* pick = nullptr;
  for (auto& s : spares_) {
    if (s.pins > 0) continue;
    if (!pick || s.lastUse < pick->lastUse) pick = &s;
  }
  if (!pick) {
    // This flag is not reset on reconnect, so the message appears once in the life of the object.
    if (!reportedNoSpare_) {
      logErrLine("input: 空きキーコードがないため、この文字は入力できません");
      reportedNoSpare_ = true;
    }
    return nullptr;
  }
  bindLocked(*pick, sym);
  pick->lastUse = ++useClock_;
  return pick;
}

// Returns 0 when the keysym has no keycode. X keycodes start at 8, so 0 cannot be mistaken for a
// real one.
uint8_t X11InputBackend::keycodeLocked(KeySym32 sym, bool mayBind) {
  if (auto it = base_.find(sym); it != base_.end()) return it->second;
  Spare* s = spareForLocked(sym, mayBind);
  return s ? s->keycode : 0;
}

void X11InputBackend::fakeKeyLocked(uint8_t keycode, bool press) {
  xcb_test_fake_input(conn_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
}

void X11InputBackend::fakeButtonLocked(uint8_t button, bool press) {
  xcb_test_fake_input(conn_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button,
                      XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void X11InputBackend::flushLocked() {
  xcb_flush(conn_);
  // Nothing is selected, but mapping notifications and errors still arrive: drop them.
  while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) std::free(e);
}

// The server handles a client's requests in order, so the reply to this cheap query shows that
// everything sent before it has been processed. The flush afterwards discards the events that came
// in meanwhile.
void X11InputBackend::syncLocked() {
  XcbReply<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  flushLocked();
}

std::pair<int, int> X11InputBackend::getCursorPosition() {
  std::lock_guard lk(mu_);
  // A failure also reads as {0, 0}, so callers cannot tell it from the top left corner.
  if (!connectLocked()) return {0, 0};
  XcbReply<xcb_query_pointer_reply_t> r(
      xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
  flushLocked();
  if (!r) return {0, 0};
  return {r->root_x, r->root_y};
}

void X11InputBackend::moveMouse(int x, int y) {
  std::lock_guard lk(mu_);
  if (!connectLocked()) return;
  xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, clampCoord(x),
                      clampCoord(y), 0);
  flushLocked();
}

// Position and click count are not used: the press lands wherever the pointer is, so moveMouse has
// to come first.
void X11InputBackend::mouseDown(int, int, bool right, int) {
  std::lock_guard lk(mu_);
  if (!connectLocked()) return;
  fakeButtonLocked(right ? kRightButton : kLeftButton, true);
  flushLocked();
}

void X11InputBackend::mouseUp(int, int, bool right, int) {
  std::lock_guard lk(mu_);
  if (!connectLocked()) return;
  fakeButtonLocked(right ? kRightButton : kLeftButton, false);
  flushLocked();
}

void X11InputBackend::mouseDrag(int x, int y, bool) {
  // A motion while the button is down is a drag on X.
  moveMouse(x, y);
}

void X11InputBackend::scrollWheel(int delta) {
  std::lock_guard lk(mu_);
  if (!connectLocked() || delta == 0) return;
  // X reports wheel notches as clicks of buttons 4 and 5. A delta of -3 becomes three press and
  // release pairs of button 5, and one call sends at most 100.
  uint8_t button = delta > 0 ? kWheelUp : kWheelDown;
  int steps = std::min(std::abs(delta), 100);
  for (int i = 0; i < steps; ++i) {
    fakeButtonLocked(button, true);
    fakeButtonLocked(button, false);
  }
  flushLocked();
}

void X11InputBackend::keyDown(KeySym32 key) {
  std::lock_guard lk(mu_);
  if (!connectLocked()) return;
  uint8_t kc = 0;
  // A repeated press of a held key reuses the recorded keycode and sends another press without
  // pinning again, so a single keyUp still undoes the pin.
  if (auto it = held_.find(key); it != held_.end()) {
    kc = it->second;
  } else {
    kc = keycodeLocked(key, true);
    if (kc == 0) return;
    held_[key] = kc;
    // The pin stops typed text from rebinding this keycode while it is down; otherwise the held
    // key would change its symbol before its release.
    for (auto& s : spares_) {
      if (s.keycode == kc) ++s.pins;
    }
  }
  fakeKeyLocked(kc, true);
  flushLocked();
}

void X11InputBackend::keyUp(KeySym32 key) {
  std::lock_guard lk(mu_);
  if (!connectLocked()) return;
  uint8_t kc = 0;
  if (auto it = held_.find(key); it != held_.end()) {
    // The release must go to the keycode that was pressed, so the record comes before a fresh
    // lookup.
    kc = it->second;
    held_.erase(it);
    for (auto& s : spares_) {
      if (s.keycode == kc && s.pins > 0) --s.pins;
    }
  } else {
    // Without a recorded press, the release is sent only if the symbol already has a keycode.
    // Taking a spare just to release it would push out a useful binding.
    kc = keycodeLocked(key, false);
  }
  if (kc == 0) return;
  fakeKeyLocked(kc, false);
  flushLocked();
}

void X11InputBackend::typeUnicode(std::u16string_view units) {
  std::lock_guard lk(mu_);
  if (!connectLocked()) return;
  size_t i = 0;
  while (i < units.size()) {
    char32_t cp = units[i++];
    // Both units of a pair must be in the same call. A pair split over two calls would be skipped
    // as two lone surrogates.
    if (cp >= 0xD800 && cp <= 0xDBFF && i < units.size() && units[i] >= 0xDC00 &&
        units[i] <= 0xDFFF) {
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i++] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;  // a lone surrogate is no character
    }
    uint8_t kc = 0;
    switch (cp) {
      case '\n':
      case '\r':
        kc = keycodeLocked(XK_Return, true);
        break;
      case '\t':
        kc = keycodeLocked(XK_Tab, true);
        break;
      case '\b':
        kc = keycodeLocked(XK_BackSpace, true);
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;  // other controls
        // Goes straight to the spares and past base_, so the character does not depend on the
        // Shift column of an ordinary key.
        if (Spare* s = spareForLocked(keysymForChar(cp), true)) kc = s->keycode;
    }
    // A character without a keycode is left out, and the rest of the text is still typed.
    if (kc == 0) continue;
    fakeKeyLocked(kc, true);
    fakeKeyLocked(kc, false);
  }
  if (++textChunks_ % kChunksPerSync == 0) {
    syncLocked();
  } else {
    flushLocked();
  }
}

void X11InputBackend::finishText() {
  std::lock_guard lk(mu_);
  // Waits until the server has taken in the typed text, but opens no connection just for that.
  if (conn_ && !xcb_connection_has_error(conn_)) syncLocked();
}

// The order matters: releases go out while the bindings still exist, then the bindings are
// cleared, then the map is read again. Reading it before the clearing would enter bound spares in
// base_ as ordinary keys. The reload also picks up a layout changed in the meantime.
void X11InputBackend::resetKeyboard() {
  std::lock_guard lk(mu_);
  if (!conn_ || xcb_connection_has_error(conn_)) return;
  // Release what is still held before the bindings go away.
  for (auto& [sym, kc] : held_) fakeKeyLocked(kc, false);
  held_.clear();
  clearSparesLocked();
  syncLocked();
  loadKeymapLocked();
}

// Runs on its own short-lived connection without taking mu_; of the object's state it reads only
// display_ and env_, which are set in the constructor.
Status X11InputBackend::switchDesktop(int step) {
  std::string name = displayName();
  int screenNum = 0;
  xcb_connection_t* c = connectX(name, &screenNum);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> guard(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return fail("cannot connect to the X display");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  if (!it.data) return fail("no X screen");
  xcb_window_t root = it.data->root;
  xcb_atom_t current = internAtom(c, "_NET_CURRENT_DESKTOP");
  xcb_atom_t number = internAtom(c, "_NET_NUMBER_OF_DESKTOPS");
  auto cur = cardinalProperty(c, root, current);
  auto num = cardinalProperty(c, root, number);
  if (!cur || !num) return fail("the window manager does not manage desktops (EWMH)");
  // Signed 64-bit arithmetic keeps desktop 0 with step -1 at -1 instead of wrapping to a huge
  // number. With four desktops, going from 3 to 4 is refused as well.
  int64_t target = static_cast<int64_t>(*cur) + step;
  if (target < 0 || target >= static_cast<int64_t>(*num)) return {};  // already at the edge
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = root;
  ev.type = current;
  ev.data.data32[0] = static_cast<uint32_t>(target);
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // EWMH has such requests sent to the root window with these two masks, where the window manager
  // listens. The check below only shows that the X server accepted the event, not that the desktop
  // changed.
  auto cookie = xcb_send_event_checked(
      c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
      reinterpret_cast<const char*>(&ev));
  if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
    int code = err->error_code;
    std::free(err);
    return fail(fmt::format("X error {} while switching desktops", code));
  }
  return {};
}

Status X11InputBackend::openOverview() {
  std::string desktop = lookupValue(env_, "XDG_CURRENT_DESKTOP");
  std::vector<std::string> argv;
  // Looks for a substring because the variable can hold a list, such as ubuntu:GNOME.
  if (desktop.find("GNOME") != std::string::npos) {
    argv = {"gdbus",
            "call",
            "--session",
            "--dest",
            "org.gnome.Shell",
            "--object-path",
            "/org/gnome/Shell",
            "--method",
            "org.freedesktop.DBus.Properties.Set",
            "org.gnome.Shell",
            "OverviewActive",
            "<true>"};
  } else if (desktop.find("KDE") != std::string::npos) {
    argv = {"qdbus", "org.kde.kglobalaccel", "/component/kwin", "invokeShortcut", "Overview"};
  } else {
    return fail(fmt::format("no overview is known for the desktop {}",
                            desktop.empty() ? std::string("(unknown)") : desktop));
  }
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(10);
  auto res = runProcess(argv, opts);
  if (!res) return fail(res.error());
  if (res->exitStatus != 0)
    return fail(fmt::format("{}: exit status {}", argv[0], res->exitStatus));
  return {};
}

}  // namespace sd
