#pragma once
// Small X11 helpers shared by the capture stream, the snapshot and the display list:
// a connection with bounded waits for replies, the monitor list, MIT-SHM segments and the
// pointer overlay.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11_connect.h"
#include "screen/source.h"

namespace sd::capture {

// Result codes of the platform layer; 0 is success.
enum : int {
  kCodeOK = 0,
  kCodePermission = 1,
  kCodeTimeout = 2,
  kCodeNotFound = 3,
  kCodeFailed = 4,
};

// "capture: <op>: ScreenCaptureKit timed out" and the others, by code.
Error codeError(const char* op, int code);

class XConn {
 public:
  XConn() = default;
  ~XConn() { close(); }
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;

  // Connects when not connected or broken; false when the server cannot be reached.
  // `watch` is told the socket while connecting (see connectX).
  bool ensure(const std::string& displayName, const SocketWatch& watch = {});
  void close();
  bool ok() const { return c_ && !xcb_connection_has_error(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_ ? screen_->root : 0; }

  bool xfixesReady = false;  // XFixes version negotiated on this connection
  int randrMonitors = -1;    // RandR 1.5 (monitor lists) on this connection: 1, 0, -1 unasked

  // Waits for the reply to request `seq` until `deadline`; the reply (free() it) or null.
  // On time-out `timedOut` is set; on an X error `xerr` holds its code.
  void* waitReply(unsigned int seq, std::chrono::steady_clock::time_point deadline,
                  bool* timedOut = nullptr, int* xerr = nullptr);

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// Monitors in display-index order: the primary first, then the others in RandR order.
// Without RandR monitors the whole root window is the one display. Empty on failure.
std::vector<Rect> listMonitors(XConn& c, std::chrono::steady_clock::time_point deadline);

// A MIT-SHM segment attached to the server.
class ShmSegment {
 public:
  ~ShmSegment() { release(nullptr); }
  // Makes sure the segment holds at least `bytes`; false on failure.
  bool ensure(xcb_connection_t* c, size_t bytes);
  void release(xcb_connection_t* c);
  uint8_t* data() const { return data_; }
  uint32_t seg() const { return seg_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint32_t seg_ = 0;
  int shmid_ = -1;
};

// Whether the server's root visual is the 32-bit-per-pixel little-endian layout we convert.
bool rootIsBGRX(XConn& c);

// Rows [first, end) of an area.
using RowSpan = std::pair<int, int>;

// Grabs `r` of the root window into `seg`; kCodeOK, kCodeTimeout or kCodeFailed. With
// `rows`, only those rows of `r` are grabbed, each into its place in the segment, which
// keeps the others as they were. Whatever else was queued on the connection goes out with
// the image requests, or on its own when no row is to be grabbed.
int grabRect(XConn& c, ShmSegment& seg, const Rect& r,
             std::chrono::steady_clock::time_point deadline,
             const std::vector<RowSpan>* rows = nullptr);

// Draws the pointer (XFixes cursor image) into a BGRX picture of the area `r`, and returns
// the part of the area its image covers, in the area's coordinates (empty when none).
Rect drawCursor(XConn& c, uint8_t* bgrx, int stride, const Rect& r,
                std::chrono::steady_clock::time_point deadline);

// Fills `dst` (w × h RGBA) from the BGRX picture of `r`, scaling when the sizes differ.
// With a seed other than 0 it hashes the BGRX pixels as it goes (hashPixels with that seed,
// of the scaled ones when it scales), and with `reduced` it also fills that image, at its
// own size, with scaleImage of `dst`.
// Without `dst` (then `reduced` is required) only the hash and `reduced` are made, as
// hashAndReduceBGRX makes them.
BandedResult toRGBA(const uint8_t* bgrx, const Rect& r, Image* dst, uint64_t hashSeed,
                    Image* reduced = nullptr);

}  // namespace sd::capture
