/*
 * Reads an image's pixel height straight from its PNG header bytes and turns it into a page height
 * in millimetres when the options give none.
 */
#include "internal/modules/print/drivers/driver.h"

#include <cmath>

namespace viza::print::drivers {

uint32_t PNGHeight(std::span<const uint8_t> png) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the IHDR chunk: length, type, width, height.
  if (png.size() < 24) return 0;
  for (size_t i = 0; i < 8; ++i) {
    if (png[i] != kSignature[i]) return 0;
  }
  if (png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') return 0;
  return (uint32_t{png[20]} << 24) | (uint32_t{png[21]} << 16) | (uint32_t{png[22]} << 8) |
         uint32_t{png[23]};
}

// 100 mm is 393.70 hundredths of an inch and becomes 394.
int64_t MMToHundredthsInch(double mm) { return static_cast<int64_t>(std::round(mm / 25.4 * 100)); }

double EffectiveLabelHeight(std::span<const uint8_t> png, const PrintOpts& opts) {
  if (opts.LabelHeight > 0) return opts.LabelHeight;
  if (opts.LabelWidth > 0 && opts.DPI > 0) {
    uint32_t h = PNGHeight(png);
    // 1200 pixels at 300 DPI give 1200 * 25.4 / 300 = 101.6 mm.
    if (h > 0) return h * 25.4 / opts.DPI;
  }
  return 0;
}

}  // namespace viza::print::drivers
