// Image helpers shared by the label and receipt renderers: decoding by
// content, fitting into a box and compositing onto the page.
//
// Thread-safety: the functions are reentrant and keep no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/image/image.h"
#include "internal/modules/print/render/text.h"

namespace viza::print {

// An opaque white image.
base::Image NewWhiteImage(int width, int height);

// PNG, JPEG, WebP, BMP, ICO or TIFF by content; "decode image: %w".
base::Result<base::Image> decodeImage(std::string_view bytes,
                                      std::int64_t maxPixels = base::kDefaultMaxImagePixels);

// The image itself when it fits; otherwise scaled down (Catmull-Rom) by
// min(maxWidth ÷ width, maxHeight ÷ height), each side rounded half away
// from zero and at least 1 pixel. Never enlarges.
base::Result<base::Image> fitWithinBounds(base::Image image, int maxWidth, int maxHeight);

// Draws `src` with its top left at (x, y), blended over what is there by its
// alpha (source over), clipped to the canvas. Transparent parts leave the
// page as it was and the page stays opaque.
void drawImageOver(const Canvas& canvas, const base::Image& src, int x, int y);

}  // namespace viza::print
