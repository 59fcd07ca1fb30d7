#pragma once
// A deterministic desktop-like RGBA picture for encoder tests and benchmarks: flat window
// backgrounds, a title bar, lines of glyph-like text, coloured icons and a photo-like region
// with smooth gradients and fine noise.

#include <cstdint>

#include "screen/image.h"

namespace sd::testing {

inline void fillRect(Image& img, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > img.W) x1 = img.W;
  if (y1 > img.H) y1 = img.H;
  for (int y = y0; y < y1; ++y) {
    uint8_t* p = img.row(y) + x0 * 4;
    for (int x = x0; x < x1; ++x, p += 4) {
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

inline Image desktopPicture(int w, int h, uint32_t seed = 1) {
  Image img(w, h);
  uint32_t s = seed * 2654435761u + 1;
  auto rnd = [&s] {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  fillRect(img, 0, 0, w, h, 58, 110, 165);         // desktop background
  fillRect(img, 0, h - h / 27, w, h, 30, 30, 34);  // task bar
  int wx0 = w / 20, wy0 = h / 12, wx1 = w * 11 / 20, wy1 = h * 9 / 10;
  fillRect(img, wx0, wy0, wx1, wy1, 250, 250, 250);        // document window
  fillRect(img, wx0, wy0, wx1, wy0 + h / 30, 45, 45, 52);  // its title bar
  // Lines of "text": short dark runs with gaps, like glyphs at 8 × 14 pixels.
  int lineH = h / 54 > 8 ? h / 54 : 8;
  for (int y = wy0 + h / 30 + lineH; y + lineH < wy1 - lineH; y += lineH + lineH / 2) {
    int x = wx0 + w / 60;
    int lineEnd = wx1 - w / 60 - static_cast<int>(rnd() % (w / 8 + 1));
    while (x < lineEnd) {
      int glyphs = 2 + rnd() % 8;
      for (int g = 0; g < glyphs && x < lineEnd; ++g) {
        int gw = 3 + rnd() % 5;
        for (int gy = 0; gy < lineH - 2; ++gy)
          for (int gx = 0; gx < gw; ++gx)
            if ((rnd() & 3) != 0 && x + gx < lineEnd) {
              uint8_t* p = img.row(y + gy) + (x + gx) * 4;
              p[0] = p[1] = p[2] = 20;
            }
        x += gw + 2;
      }
      x += 6;
    }
  }
  // Icons.
  for (int i = 0; i < 8; ++i) {
    int ix = w * 12 / 20, iy = h / 12 + i * (h / 11);
    fillRect(img, ix, iy, ix + w / 30, iy + w / 30, rnd() & 255, rnd() & 255, rnd() & 255);
  }
  // Photo region: smooth gradients with a little noise.
  int px0 = w * 13 / 20, py0 = h / 10, px1 = w * 19 / 20, py1 = h * 6 / 10;
  for (int y = py0; y < py1; ++y) {
    uint8_t* p = img.row(y) + px0 * 4;
    for (int x = px0; x < px1; ++x, p += 4) {
      int n = static_cast<int>(rnd() % 17) - 8;
      int fx = (x - px0) * 255 / (px1 - px0), fy = (y - py0) * 255 / (py1 - py0);
      auto c = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      p[0] = c(fx / 2 + fy / 3 + 40 + n);
      p[1] = c(180 - fy / 2 + ((x * 7 + y * 3) % 64) / 4 + n);
      p[2] = c(90 + fx / 3 - fy / 5 + n);
    }
  }
  return img;
}

}  // namespace sd::testing
