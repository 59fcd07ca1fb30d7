#include "screen/x11_display.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/x11_connect.h"

namespace sd::capture {

using SteadyClock = std::chrono::steady_clock;

Error codeError(const char* op, int code) {
  switch (code) {
    case kCodePermission:
      return errScreenRecordingPermission();
    case kCodeTimeout:
      return Error(fmt::format("capture: {}: ScreenCaptureKit timed out", op));
    case kCodeNotFound:
      return Error(fmt::format("capture: {}: display not found", op));
    default:
      return Error(fmt::format("capture: {} failed (code {})", op, code));
  }
}

bool XConn::ensure(const std::string& displayName, const SocketWatch& watch) {
  if (ok()) return true;
  close();
  int screenNum = 0;
  c_ = connectX(displayName, &screenNum, watch);
  if (!c_ || xcb_connection_has_error(c_)) {
    close();
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; it.rem && i < screenNum; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    close();
    return false;
  }
  screen_ = it.data;
  return true;
}

void XConn::close() {
  if (c_) xcb_disconnect(c_);
  c_ = nullptr;
  screen_ = nullptr;
  xfixesReady = false;
  randrMonitors = -1;
}

void* XConn::waitReply(unsigned int seq, SteadyClock::time_point deadline, bool* timedOut,
                       int* xerr) {
  if (!ok()) return nullptr;
  xcb_flush(c_);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* e = nullptr;
    if (xcb_poll_for_reply(c_, seq, &reply, &e)) {
      if (e) {
        if (xerr) *xerr = e->error_code;
        free(e);
      }
      return reply;
    }
    if (xcb_connection_has_error(c_)) return nullptr;
    auto now = SteadyClock::now();
    if (now >= deadline) {
      if (timedOut) *timedOut = true;
      return nullptr;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1000)));
  }
}

std::vector<Rect> listMonitors(XConn& c, SteadyClock::time_point deadline) {
  std::vector<Rect> out;
  if (!c.ok()) return out;
  xcb_connection_t* x = c.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x, &xcb_randr_id);
  if (ext && ext->present && c.randrMonitors < 0) {
    // The version is asked once per connection; a lost answer is asked again next time.
    auto* ver = static_cast<xcb_randr_query_version_reply_t*>(
        c.waitReply(xcb_randr_query_version(x, 1, 6).sequence, deadline));
    if (ver) c.randrMonitors = ver->major_version > 1 || ver->minor_version >= 5 ? 1 : 0;
    free(ver);
  }
  if (ext && ext->present && c.randrMonitors == 1) {
    auto* mons = static_cast<xcb_randr_get_monitors_reply_t*>(
        c.waitReply(xcb_randr_get_monitors(x, c.root(), 1).sequence, deadline));
    if (mons) {
      std::vector<Rect> others;
      bool havePrimary = false;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(mons); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        Rect r{m->x, m->y, m->x + m->width, m->y + m->height};
        if (m->primary && !havePrimary) {
          out.push_back(r);
          havePrimary = true;
        } else {
          others.push_back(r);
        }
      }
      free(mons);
      out.insert(out.end(), others.begin(), others.end());
    }
  }
  if (out.empty() && c.ok()) {
    auto* g = static_cast<xcb_get_geometry_reply_t*>(
        c.waitReply(xcb_get_geometry(x, c.root()).sequence, deadline));
    if (g) {
      out.push_back(Rect{0, 0, g->width, g->height});
      free(g);
    }
  }
  return out;
}

bool ShmSegment::ensure(xcb_connection_t* c, size_t bytes) {
  if (data_ && size_ >= bytes) return true;
  release(c);
  shmid_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmid_ < 0) return false;
  void* p = shmat(shmid_, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    shmctl(shmid_, IPC_RMID, nullptr);
    shmid_ = -1;
    return false;
  }
  data_ = static_cast<uint8_t*>(p);
  size_ = bytes;
  seg_ = xcb_generate_id(c);
  xcb_generic_error_t* err =
      xcb_request_check(c, xcb_shm_attach_checked(c, seg_, static_cast<uint32_t>(shmid_), 0));
  // The segment goes away with its last attachment: the server's or ours.
  shmctl(shmid_, IPC_RMID, nullptr);
  shmid_ = -1;
  if (err || xcb_connection_has_error(c)) {
    free(err);
    seg_ = 0;
    release(c);
    return false;
  }
  return true;
}

void ShmSegment::release(xcb_connection_t* c) {
  if (c && seg_ && !xcb_connection_has_error(c)) xcb_shm_detach(c, seg_);
  seg_ = 0;
  if (data_) shmdt(data_);
  data_ = nullptr;
  size_ = 0;
  if (shmid_ >= 0) shmctl(shmid_, IPC_RMID, nullptr);
  shmid_ = -1;
}

bool rootIsBGRX(XConn& c) {
  if (!c.ok()) return false;
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  uint8_t depth = c.screen()->root_depth;
  if (depth != 24 && depth != 32) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
  }
  return false;
}

int grabRect(XConn& c, ShmSegment& seg, const Rect& r, SteadyClock::time_point deadline,
             const std::vector<RowSpan>* rows) {
  if (!c.ok()) return kCodeFailed;
  const std::vector<RowSpan> all{{0, r.Dy()}};
  if (!rows) rows = &all;
  // Every request goes out before the first reply is waited for.
  std::vector<unsigned int> seqs;
  for (auto [y0, y1] : *rows) {
    y0 = std::max(y0, 0);
    y1 = std::min(y1, r.Dy());
    if (y0 >= y1) continue;
    seqs.push_back(xcb_shm_get_image(c.get(), c.root(), static_cast<int16_t>(r.MinX),
                                     static_cast<int16_t>(r.MinY + y0),
                                     static_cast<uint16_t>(r.Dx()), static_cast<uint16_t>(y1 - y0),
                                     ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg.seg(),
                                     static_cast<uint32_t>(y0) * r.Dx() * 4)
                       .sequence);
  }
  xcb_flush(c.get());
  int code = kCodeOK;
  for (unsigned int seq : seqs) {
    // After an error the remaining replies are still read; after a time-out none is waited
    // for, and the caller drops the connection.
    bool timedOut = false;
    void* reply = code == kCodeTimeout ? nullptr : c.waitReply(seq, deadline, &timedOut);
    if (reply) {
      free(reply);
    } else if (code == kCodeOK || timedOut) {
      code = timedOut ? kCodeTimeout : kCodeFailed;
    }
  }
  return code;
}

namespace {

// Negotiates XFixes on the connection once; false when the server has no XFixes.
bool ensureXFixes(XConn& c, SteadyClock::time_point deadline) {
  if (c.xfixesReady) return true;
  if (!c.ok()) return false;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_xfixes_id);
  if (!ext || !ext->present) return false;
  auto* v = static_cast<xcb_xfixes_query_version_reply_t*>(
      c.waitReply(xcb_xfixes_query_version(c.get(), 4, 0).sequence, deadline));
  if (!v) return false;
  free(v);
  c.xfixesReady = true;
  return true;
}

}  // namespace

Rect drawCursor(XConn& c, uint8_t* bgrx, int stride, const Rect& r,
                SteadyClock::time_point deadline) {
  if (!ensureXFixes(c, deadline)) return {};
  auto* cur = static_cast<xcb_xfixes_get_cursor_image_reply_t*>(
      c.waitReply(xcb_xfixes_get_cursor_image(c.get()).sequence, deadline));
  if (!cur) return {};
  const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(cur);
  int left = cur->x - cur->xhot - r.MinX, top = cur->y - cur->yhot - r.MinY;
  // The cursor image's place within the area, transparent pixels included.
  Rect drawn{std::max(left, 0), std::max(top, 0), std::min(left + cur->width, r.Dx()),
             std::min(top + cur->height, r.Dy())};
  if (drawn.Dx() <= 0 || drawn.Dy() <= 0) drawn = {};
  for (int cy = 0; cy < cur->height; ++cy) {
    int y = top + cy;
    if (y < 0 || y >= r.Dy()) continue;
    for (int cx = 0; cx < cur->width; ++cx) {
      int xx = left + cx;
      if (xx < 0 || xx >= r.Dx()) continue;
      uint32_t p = px[cy * cur->width + cx];  // premultiplied ARGB
      uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = bgrx + static_cast<size_t>(y) * stride + xx * 4;
      uint32_t inv = 255 - a;
      d[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xFF) + d[0] * inv / 255));
      d[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xFF) + d[1] * inv / 255));
      d[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xFF) + d[2] * inv / 255));
    }
  }
  free(cur);
  return drawn;
}

BandedResult toRGBA(const uint8_t* bgrx, const Rect& r, Image* dst, uint64_t hashSeed,
                    Image* reduced) {
  int w = r.Dx(), h = r.Dy();
  if (!dst) return hashAndReduceBGRX(bgrx, w * 4, w, h, hashSeed, *reduced);
  const uint8_t* src = bgrx;
  int srcStride = w * 4;
  if (dst->W != w || dst->H != h) {
    scale32(bgrx, w * 4, w, h, dst->Pix.data(), dst->Stride, dst->W, dst->H);
    src = dst->Pix.data();  // converted in place
    srcStride = dst->Stride;
  }
  return convertBGRXToRGBABanded(src, srcStride, *dst, hashSeed, reduced);
}

}  // namespace sd::capture
