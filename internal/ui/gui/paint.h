// Painting: a frame's operations replayed in device pixels, antialiased,
// into a premultiplied pixel buffer (the window's backing store) or into an
// image (screenshots and tests).
//
// Thread-safety: call from the thread that owns the QGuiApplication (for a
// plain image any one thread at a time).
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/image/image.h"
#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/ops.h"

namespace viza::ui::gui {

enum class PixelFormat : std::uint8_t {
  kARGB32Premultiplied,    // native-endian 0xAARRGGBB words
  kRGBA8888Premultiplied,  // bytes R, G, B, A
};

// Paints over what the buffer holds; `stride` is the bytes of one row.
void PaintInto(const Ops& ops, std::uint8_t* pixels, Point size, int stride, PixelFormat format);

// Repaints only `damage` (device pixels): each rectangle filled with
// `background`, then the frame painted clipped to them. The pixels outside
// are left as they are; inside they come out as a whole repaint gives them.
void RepaintInto(const Ops& ops, std::uint8_t* pixels, Point size, int stride, PixelFormat format,
                 std::span<const Rect> damage, Color background);

// A new image of `size` filled with `background`, the frame painted over it;
// non-premultiplied like every base::Image.
base::Image PaintImage(const Ops& ops, Point size, Color background = {});

}  // namespace viza::ui::gui
