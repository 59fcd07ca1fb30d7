#pragma once
// A display rectangle in desktop pixels (max exclusive), shared by capture and input.

namespace sd::capture {

struct Rect {
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  int Dx() const { return MaxX - MinX; }
  int Dy() const { return MaxY - MinY; }
  bool operator==(const Rect&) const = default;
};

}  // namespace sd::capture
