/*
 * Records X input on a thread of its own. The constructor connects, maps a window over the whole
 * screen and takes the focus before it starts run(), which turns X events into RecordedEvent
 * values and appends them to events_ under mu_. Each append wakes waitFor(); events(), clear() and
 * typedText() take the same lock. With `desktops` > 0 the constructor also claims the root window
 * as a window manager does, and run() answers desktop requests by rewriting the root property. The
 * destructor stops and joins the thread before it closes the connection, since run() uses it to
 * the end.
 */
#include "x_recorder.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/x11_connect.h"

namespace sd::testing {

namespace {

// xcb hands out replies from malloc that the caller must free. A null reply is fine here, as
// unique_ptr does not call its deleter for null.
template <class T>
std::unique_ptr<T, decltype(&std::free)> own(T* p) {
  return {p, &std::free};
}

// The 0 passed for only_if_exists makes the server create an atom it does not know yet. Without a
// reply the result is 0, which is no valid atom.
uint32_t internAtom(xcb_connection_t* c, const char* name) {
  auto r = own(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : 0;
}

// Example: U+20AC is below 0x10000 and takes three bytes: 0xE0|2, 0x80|2, 0x80|0x2C, so E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string RecordedEvent::text() const {
  std::string out;
  // Keysyms in the two Latin-1 ranges equal their code points: 0xE9 gives C3 A9. Control and
  // function keys, such as Return at 0xFF0D, match neither branch and give "".
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    appendUtf8(out, keysym);
  } else if ((keysym & 0xFF000000u) == 0x01000000u) {
    // A Unicode keysym is the code point plus 0x01000000, so 0x010020AC becomes U+20AC.
    appendUtf8(out, keysym & 0x00FFFFFFu);
  }
  return out;
}

XRecorder::XRecorder(const std::string& display, int desktops) : desktops_(desktops) {
  int screenNum = 0;
  c_ = connectX(display, &screenNum);
  // An early return leaves ready_ false and no thread running; the destructor copes with both.
  if (xcb_connection_has_error(c_)) return;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  root_ = screen->root;

  if (desktops_ > 0) {
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    // X lets one client at a time select substructure redirection on a root, so the checked
    // request fails if a window manager already runs there.
    auto ck = xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask);
    if (auto* err = xcb_request_check(c_, ck)) {
      std::free(err);
      return;
    }
    atomCurrent_ = internAtom(c_, "_NET_CURRENT_DESKTOP");
    atomNumber_ = internAtom(c_, "_NET_NUMBER_OF_DESKTOPS");
    setDesktopProperty(atomNumber_, static_cast<uint32_t>(desktops_));
    setDesktopProperty(atomCurrent_, 0);
  }

  window_ = xcb_generate_id(c_);
  // The values must follow the bit order of the mask: override-redirect first, then the events.
  // Structure events are selected because the wait below needs the MapNotify.
  uint32_t values[2] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                               XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c_, window_);
  xcb_flush(c_);
  // Wait for the window to be mapped before taking the focus.
  while (xcb_generic_event_t* e = xcb_wait_for_event(c_)) {
    bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
    std::free(e);
    if (mapped) break;
  }
  // X refuses the focus to a window that is not viewable, hence the wait above.
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  // The reply arrives after the server has handled the focus request, so keys sent once the
  // constructor returns go to this window.
  auto sync = own(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  ready_ = true;
  thread_ = std::thread([this] { run(); });
}

XRecorder::~XRecorder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (c_) xcb_disconnect(c_);
}

void XRecorder::setDesktopProperty(uint32_t atom, uint32_t value) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom, XCB_ATOM_CARDINAL, 32, 1, &value);
  xcb_flush(c_);
}

// A round trip on the recorder's thread for each key event. The keysym is stored with the event,
// so a later change of the keymap does not alter what was recorded.
uint32_t XRecorder::keysymOf(uint8_t keycode) {
  auto r =
      own(xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, keycode, 1), nullptr));
  if (!r || xcb_get_keyboard_mapping_keysyms_length(r.get()) < 1) return 0;
  return xcb_get_keyboard_mapping_keysyms(r.get())[0];
}

void XRecorder::run() {
  int fd = xcb_get_file_descriptor(c_);
  while (!stop_) {
    // The 50 ms limit bounds how long the destructor waits for the thread. It also picks up events
    // that xcb queued while reading a reply, which no longer make the descriptor readable.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      RecordedEvent ev;
      bool keep = true;
      // The top bit marks events sent with SendEvent; masking it off treats them like real ones.
      // Client messages arrive with it set.
      switch (e->response_type & 0x7F) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          ev.kind = (e->response_type & 0x7F) == XCB_KEY_PRESS ? RecordedEvent::KeyPress
                                                               : RecordedEvent::KeyRelease;
          ev.detail = k->detail;
          ev.keysym = keysymOf(k->detail);
          ev.x = k->root_x;
          ev.y = k->root_y;
          ev.state = k->state;
          break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          ev.kind = (e->response_type & 0x7F) == XCB_BUTTON_PRESS ? RecordedEvent::ButtonPress
                                                                  : RecordedEvent::ButtonRelease;
          ev.detail = b->detail;
          ev.x = b->root_x;
          ev.y = b->root_y;
          ev.state = b->state;
          break;
        }
        case XCB_MOTION_NOTIFY: {
          auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
          ev.kind = RecordedEvent::Motion;
          ev.x = m->root_x;
          ev.y = m->root_y;
          ev.state = m->state;
          break;
        }
        case XCB_CLIENT_MESSAGE: {
          auto* cm = reinterpret_cast<xcb_client_message_event_t*>(e);
          if (desktops_ > 0 && cm->type == atomCurrent_) {
            ev.kind = RecordedEvent::DesktopRequest;
            ev.detail = cm->data.data32[0];
            // With 3 desktops a request for desktop 5 is recorded but switches nothing. current_
            // changes before the event is published, so a waiter that sees the request also sees
            // its effect.
            if (ev.detail < static_cast<uint32_t>(desktops_)) {
              current_ = static_cast<int>(ev.detail);
              setDesktopProperty(atomCurrent_, ev.detail);
            }
          } else {
            keep = false;
          }
          break;
        }
        default:
          keep = false;
      }
      std::free(e);
      if (keep) {
        std::lock_guard lk(mu_);
        events_.push_back(ev);
        cv_.notify_all();
      }
    }
    if (xcb_connection_has_error(c_)) break;
  }
}

std::vector<RecordedEvent> XRecorder::events() {
  std::lock_guard lk(mu_);
  return events_;
}

void XRecorder::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

bool XRecorder::waitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                        std::chrono::milliseconds timeout) {
  // The predicate runs without the lock, so it may call back into the recorder.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<RecordedEvent> snapshot;
    size_t seen;
    {
      std::lock_guard lk(mu_);
      snapshot = events_;
      seen = events_.size();
    }
    if (pred(snapshot)) return true;
    std::unique_lock lk(mu_);
    // A changed count means the events must be judged anew. At the deadline the predicate gets one
    // last look, after unlocking, because events() takes mu_ itself.
    if (!cv_.wait_until(lk, deadline, [&] { return events_.size() != seen; })) {
      lk.unlock();
      return pred(events());
    }
  }
}

std::string XRecorder::typedText() {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& e : events_) {
    // Releases are skipped, or each character would appear twice.
    if (e.kind == RecordedEvent::KeyPress) out += e.text();
  }
  return out;
}

}  // namespace sd::testing
