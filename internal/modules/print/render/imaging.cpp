/*
 * Decodes picture bytes, shrinks the result to fit a box and blends it onto a canvas. Pixels are
 * four bytes each, alpha last, in rows with no padding, and the blending loop relies on that
 * layout. Decoding and fitting report failure through their Result; drawing has no failure path
 * and clips whatever falls outside.
 */
#include "internal/modules/print/render/imaging.h"

#include <algorithm>
#include <cmath>

namespace viza::print {

base::Image NewWhiteImage(int width, int height) {
  base::Image img;
  img.width = width;
  img.height = height;
  // Widening width first makes the whole product std::size_t, so a large page doesn't overflow
  // int. 0xFF in all four bytes is white with full alpha.
  img.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0xFF);
  return img;
}

base::Result<base::Image> decodeImage(std::string_view bytes, std::int64_t maxPixels) {
  auto img = base::DecodeImage(bytes, maxPixels);
  if (!img.ok()) return base::Wrap(img.error(), "decode image");
  return img;
}

base::Result<base::Image> fitWithinBounds(base::Image image, int maxWidth, int maxHeight) {
  if (image.width <= maxWidth && image.height <= maxHeight) return image;
  // The smaller ratio satisfies both limits: 400x100 into 200x80 gives 0.5 and 0.8, so 0.5 and a
  // 200x50 result.
  const double factor = std::min(static_cast<double>(maxWidth) / image.width,
                                 static_cast<double>(maxHeight) / image.height);
  // A thin image can round to nothing: 1000x1 scaled by 0.1 has height 0.1, which becomes 0 and is
  // raised to 1.
  const int w = std::max(1, static_cast<int>(std::lround(image.width * factor)));
  const int h = std::max(1, static_cast<int>(std::lround(image.height * factor)));
  return base::ResizeCatmullRom(image, w, h);
}

void drawImageOver(const Canvas& canvas, const base::Image& src, int x, int y) {
  // Half-open ranges in canvas coordinates. With x = -5 and x0 = 0, ax is 0 and ax - x skips five
  // source columns.
  const int ax = std::max(canvas.x0, x), bx = std::min(canvas.x1, x + src.width);
  const int ay = std::max(canvas.y0, y), by = std::min(canvas.y1, y + src.height);
  base::Image& dst = *canvas.img;
  for (int yy = ay; yy < by; ++yy) {
    const std::uint8_t* s =
        src.pixels.data() + (static_cast<std::size_t>(yy - y) * src.width + (ax - x)) * 4;
    std::uint8_t* d = dst.pixels.data() + (static_cast<std::size_t>(yy) * dst.width + ax) * 4;
    for (int xx = ax; xx < bx; ++xx, s += 4, d += 4) {
      const unsigned a = s[3];
      if (a == 0) continue;
      if (a == 255) {
        std::copy_n(s, 4, d);
        continue;
      }
      // Colours are not premultiplied; adding 127 rounds the division to nearest. Black at alpha
      // 128 over white gives (255 * 127 + 127) / 255 = 127.
      for (int c = 0; c < 3; ++c) {
        d[c] = static_cast<std::uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
      }
      d[3] = static_cast<std::uint8_t>(a + (d[3] * (255 - a) + 127) / 255);
    }
  }
}

}  // namespace viza::print
