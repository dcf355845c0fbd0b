// Image decoding, scaling and PNG encoding for the whole program (logos,
// product images, printed labels).
//
// DecodeImage picks the format by content (PNG, JPEG, BMP, WebP, TIFF, ICO;
// GIF is refused) and reads the dimensions first, refusing an image above
// the pixel cap before any pixel memory is allocated, so a hostile file
// cannot exhaust memory.
//
// Thread-safety: all functions are reentrant; Image is a plain value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace viza::base {

inline constexpr Sentinel kImageTooLarge{"image too large"};
inline constexpr Sentinel kUnsupportedImage{"unsupported image format"};

// 40 megapixels: 160 MB of RGBA.
inline constexpr std::int64_t kDefaultMaxImagePixels = 40'000'000;

// 8-bit RGBA, not premultiplied, rows top to bottom, width * 4 bytes a row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  // The pixel at (x, y) as 0xRRGGBBAA.
  std::uint32_t At(int x, int y) const;
};

// A blank (transparent black) image of the given size.
Image NewImage(int width, int height);

// Decodes PNG, JPEG, BMP, WebP, TIFF or ICO (the largest entry) to RGBA.
// Errors: kUnsupportedImage for GIF and unknown content, kImageTooLarge when
// width * height exceeds maxPixels, otherwise the decoder's reason.
Result<Image> DecodeImage(std::string_view bytes, std::int64_t maxPixels = kDefaultMaxImagePixels);

// Scales with the Catmull-Rom filter, weighting colour by alpha so that
// transparent pixels do not bleed their colour into the result.
Result<Image> ResizeCatmullRom(const Image& image, int width, int height);

// Encodes as PNG; the same image always gives the same bytes.
Result<std::string> EncodePNG(const Image& image);

// Encodes 8-bit grayscale samples (width * height of them, rows top to
// bottom) as a one-channel PNG.
Result<std::string> EncodeGrayPNG(int width, int height, std::span<const std::uint8_t> samples);

}  // namespace viza::base
