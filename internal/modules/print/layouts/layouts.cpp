/*
 * Turns a label's pixel size into zones. Measure takes the padding and an optional metadata strip
 * off the label, and both layouts divide the body that remains: one stacks zones by a table of
 * shares, the other fills two bands. Fractions are cut to whole pixels, so zones do not outgrow
 * the body. The metadata strip is placed from the bottom edge, so pixels lost to rounding end up
 * above it.
 */
#include "internal/modules/print/layouts/layouts.h"

#include <algorithm>

namespace viza::print::layouts {

namespace {

struct Common {
  int padH = 0;
  int padV = 0;
  int contentW = 0;
  int metaH = 0;
  int bodyH = 0;
};

// For 479 × 319 with padding 0.05 and metadata: padH 23, padV 15, contentW 433, metaH 23 (0.08 ×
// 289) and bodyH 289 − 23 = 266.
Common Measure(int width, int height, double paddingPct, bool hasMetadata) {
  Common c;
  c.padH = static_cast<int>(static_cast<double>(width) * paddingPct);
  c.padV = static_cast<int>(static_cast<double>(height) * paddingPct);
  c.contentW = width - 2 * c.padH;
  if (hasMetadata) {
    c.metaH = std::max(12, static_cast<int>(0.08 * static_cast<double>(height - 2 * c.padV)));
  }
  c.bodyH = height - 2 * c.padV - c.metaH;
  return c;
}

std::optional<Zone> MetadataZone(const Common& c, int height, bool hasMetadata) {
  if (!hasMetadata) return std::nullopt;
  return Zone{c.padH, height - c.padV - c.metaH, c.contentW, c.metaH};
}

// The shares of a table row add up to 1, with 0 for a zone that is not asked for; a larger sum
// would push the stack into the metadata strip.
struct Shares {
  double logo, name, desc, price, barcode;
};

// Indexed by logo << 3 | description << 2 | barcode << 1 | price.
constexpr Shares kColumnShares[16] = {
    {0, 1.0, 0, 0, 0},         {0, 0.55, 0, 0.45, 0},
    {0, 0.6, 0, 0, 0.4},       {0, 0.45, 0, 0.3, 0.25},
    {0, 0.65, 0.35, 0, 0},     {0, 0.45, 0.2, 0.35, 0},
    {0, 0.5, 0.2, 0, 0.3},     {0, 0.4, 0.2, 0.2, 0.2},
    {0.3, 0.7, 0, 0, 0},       {0.25, 0.4, 0, 0.35, 0},
    {0.25, 0.55, 0, 0, 0.2},   {0.25, 0.4, 0, 0.2, 0.15},
    {0.25, 0.55, 0.2, 0, 0},   {0.25, 0.35, 0.15, 0.25, 0},
    {0.25, 0.4, 0.15, 0, 0.2}, {0.25, 0.3, 0.15, 0.15, 0.15},
};

}  // namespace

LayoutResult ColumnLayout::Calculate(int width, int height, const LayoutOpts& opts) const {
  const Common c = Measure(width, height, PaddingPct, opts.HasMetadata);
  // Logo and price alone give 8 | 1 = 9, the row 0.25, 0.4, 0, 0.35.
  const Shares& s = kColumnShares[(opts.HasLogo ? 8 : 0) | (opts.HasDesc ? 4 : 0) |
                                  (opts.HasBarcode ? 2 : 0) | (opts.HasPrice ? 1 : 0)];
  int y = c.padV;
  // Each call moves y down, so the order of the calls below is the order on the label.
  auto next = [&](double share) {
    const int h = static_cast<int>(static_cast<double>(c.bodyH) * share);
    Zone z{c.padH, y, c.contentW, h};
    y += h;
    return z;
  };

  LayoutResult r;
  if (opts.HasLogo) r.Logo = next(s.logo);
  r.ProductName = next(s.name);
  if (opts.HasDesc) r.Description = next(s.desc);
  if (opts.HasPrice) r.Price = next(s.price);
  if (opts.HasBarcode) r.Barcode = next(s.barcode);
  r.Metadata = MetadataZone(c, height, opts.HasMetadata);
  return r;
}

LayoutResult SideBySideLayout::Calculate(int width, int height, const LayoutOpts& opts) const {
  const Common c = Measure(width, height, PaddingPct, opts.HasMetadata);
  const int topH = static_cast<int>(static_cast<double>(c.bodyH) * TopPct);
  // Taken as the remainder, so the two bands fill the body exactly: 289 splits into 158 and 131.
  const int bottomH = c.bodyH - topH;
  const int leftW = static_cast<int>(static_cast<double>(c.contentW) * LeftPct);

  LayoutResult r;
  int rightX = c.padH;
  int rightW = c.contentW;
  if (opts.HasLogo) {
    r.Logo = Zone{c.padH, c.padV, leftW, topH};
    // One padH separates the logo from the text, and rightW gives it up again, so the right edge
    // stays at the content's edge.
    rightX = 2 * c.padH + leftW;
    rightW = c.contentW - leftW - c.padH;
  }
  if (opts.HasDesc) {
    const int nameH = static_cast<int>(0.6 * static_cast<double>(topH));
    r.ProductName = Zone{rightX, c.padV, rightW, nameH};
    r.Description = Zone{rightX, c.padV + nameH, rightW, topH - nameH};
  } else {
    r.ProductName = Zone{rightX, c.padV, rightW, topH};
  }

  // With neither price nor barcode the bottom band stays empty; the top band does not grow.
  const int y = c.padV + topH;
  if (opts.HasPrice && opts.HasBarcode) {
    const int half = c.contentW / 2;
    r.Price = Zone{c.padH, y, half, bottomH};
    r.Barcode = Zone{2 * c.padH + half, y, c.contentW - half - c.padH, bottomH};
  } else if (opts.HasPrice) {
    r.Price = Zone{c.padH, y, c.contentW, bottomH};
  } else if (opts.HasBarcode) {
    r.Barcode = Zone{c.padH, y, c.contentW, bottomH};
  }
  r.Metadata = MetadataZone(c, height, opts.HasMetadata);
  return r;
}

}  // namespace viza::print::layouts
