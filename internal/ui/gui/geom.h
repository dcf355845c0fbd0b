// Geometry and colour values of the GUI layer: whole device pixels for
// layout, floats for drawing, 8-bit non-premultiplied RGBA colours.
//
// Thread-safety: plain values.
#pragma once

#include <algorithm>
#include <cstdint>

namespace viza::ui::gui {

// A point or a size in whole device pixels.
struct Point {
  int X = 0;
  int Y = 0;
  friend constexpr bool operator==(Point, Point) = default;
  constexpr Point operator+(Point o) const { return {X + o.X, Y + o.Y}; }
  constexpr Point operator-(Point o) const { return {X - o.X, Y - o.Y}; }
};

struct PointF {
  float X = 0;
  float Y = 0;
  friend constexpr bool operator==(PointF, PointF) = default;
};

// Half-open rectangle [Min, Max) in device pixels.
struct Rect {
  Point Min;
  Point Max;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
  constexpr int Dx() const { return Max.X - Min.X; }
  constexpr int Dy() const { return Max.Y - Min.Y; }
};

struct RectF {
  PointF Min;
  PointF Max;
  friend constexpr bool operator==(const RectF&, const RectF&) = default;
  constexpr float Dx() const { return Max.X - Min.X; }
  constexpr float Dy() const { return Max.Y - Min.Y; }
  constexpr bool Empty() const { return !(Min.X < Max.X && Min.Y < Max.Y); }
  constexpr bool Contains(PointF p) const {
    return p.X >= Min.X && p.X < Max.X && p.Y >= Min.Y && p.Y < Max.Y;
  }
  constexpr RectF Intersect(const RectF& o) const {
    RectF r{{std::max(Min.X, o.Min.X), std::max(Min.Y, o.Min.Y)},
            {std::min(Max.X, o.Max.X), std::min(Max.Y, o.Max.Y)}};
    if (r.Empty()) return {r.Min, r.Min};
    return r;
  }
};

constexpr RectF ToRectF(const Rect& r) {
  return {{float(r.Min.X), float(r.Min.Y)}, {float(r.Max.X), float(r.Max.Y)}};
}
constexpr RectF RectOfSize(Point size) { return {{0, 0}, {float(size.X), float(size.Y)}}; }

// Offset and scale (no rotation): p' = p * scale + offset.
struct Affine {
  float ScaleX = 1;
  float ScaleY = 1;
  float OffsetX = 0;
  float OffsetY = 0;
  friend constexpr bool operator==(const Affine&, const Affine&) = default;

  constexpr PointF Apply(PointF p) const {
    return {p.X * ScaleX + OffsetX, p.Y * ScaleY + OffsetY};
  }
  constexpr RectF Apply(const RectF& r) const {
    PointF a = Apply(r.Min);
    PointF b = Apply(r.Max);
    return {{std::min(a.X, b.X), std::min(a.Y, b.Y)}, {std::max(a.X, b.X), std::max(a.Y, b.Y)}};
  }
  // The inverse mapping; a zero scale maps everything to the offset's origin.
  constexpr PointF Invert(PointF p) const {
    return {ScaleX != 0 ? (p.X - OffsetX) / ScaleX : 0, ScaleY != 0 ? (p.Y - OffsetY) / ScaleY : 0};
  }
  // This transform applied after `inner`.
  constexpr Affine Mul(const Affine& inner) const {
    return {ScaleX * inner.ScaleX, ScaleY * inner.ScaleY, inner.OffsetX * ScaleX + OffsetX,
            inner.OffsetY * ScaleY + OffsetY};
  }
};

// 8-bit RGBA, not premultiplied.
struct Color {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  std::uint8_t A = 0;
  friend constexpr bool operator==(Color, Color) = default;
};

// 0xRRGGBB, opaque.
constexpr Color Rgb(std::uint32_t rgb) {
  return {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), 255};
}
// 0xRRGGBBAA.
constexpr Color Rgba(std::uint32_t rgba) {
  return {std::uint8_t(rgba >> 24), std::uint8_t(rgba >> 16), std::uint8_t(rgba >> 8),
          std::uint8_t(rgba)};
}

}  // namespace viza::ui::gui
