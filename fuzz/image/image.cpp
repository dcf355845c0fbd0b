// The one image decoder (logos, product images, label art from the cloud)
// behind its pixel cap, then the scaling and PNG encoding that follow it.

#include "internal/base/image/image.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"

// A quarter of the program's cap keeps the decoder's own buffers and the
// decoded copy inside the fuzzer's 256 MiB; the cap's logic is the same.
constexpr std::int64_t kCap = viza::base::kDefaultMaxImagePixels / 4;

VIZA_FUZZ_TARGET(image) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto image = viza::base::DecodeImage(bytes, kCap);
  if (!image.ok()) return 0;
  const viza::base::Image& img = *image;
  viza::fuzz::Check(img.width > 0 && img.height > 0, "a decoded image has no pixels");
  viza::fuzz::Check(img.pixels.size() == static_cast<size_t>(img.width) * img.height * 4,
                    "pixel buffer does not match the size");
  viza::fuzz::Check(static_cast<std::int64_t>(img.width) * img.height <= kCap,
                    "an image over the cap was decoded");

  int w = std::min(img.width, 48);
  int h = std::min(img.height, 48);
  auto small = viza::base::ResizeCatmullRom(img, w, h);
  viza::fuzz::Check(small.ok(), "resize of a decoded image failed");
  auto png = viza::base::EncodePNG(*small);
  viza::fuzz::Check(png.ok(), "PNG encoding failed");
  auto again = viza::base::DecodeImage(*png);
  viza::fuzz::Check(again.ok() && again->width == w && again->height == h,
                    "our own PNG does not decode to its size");
  return 0;
}
