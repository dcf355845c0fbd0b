// Label layouts: how a label of a given pixel size is divided into zones for
// the logo, product name, description, price, barcode and metadata.
//
// Thread-safety: layouts are immutable values; Calculate is a pure function
// and may be called from any thread.
#pragma once

#include <optional>

namespace viza::print::layouts {

// A rectangle in pixels, origin at the top left.
struct Zone {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;

  friend bool operator==(const Zone&, const Zone&) = default;
};

struct LayoutOpts {
  bool HasLogo = false;
  bool HasDesc = false;
  bool HasBarcode = false;
  bool HasPrice = false;
  bool HasMetadata = false;
};

// ProductName is always laid out; the others only when asked for.
struct LayoutResult {
  std::optional<Zone> Logo;
  Zone ProductName;
  std::optional<Zone> Description;
  std::optional<Zone> Price;
  std::optional<Zone> Barcode;
  std::optional<Zone> Metadata;
};

class Layout {
 public:
  virtual ~Layout() = default;
  virtual LayoutResult Calculate(int width, int height, const LayoutOpts& opts) const = 0;
};

// Zones stacked from the top, each the full content width.
class ColumnLayout : public Layout {
 public:
  double PaddingPct = 0.05;

  LayoutResult Calculate(int width, int height, const LayoutOpts& opts) const override;
};

// A top band (logo on the left, name and description on the right) over a
// bottom band shared by price and barcode.
class SideBySideLayout : public Layout {
 public:
  double PaddingPct = 0.05;
  double TopPct = 0.55;
  double LeftPct = 0.30;

  LayoutResult Calculate(int width, int height, const LayoutOpts& opts) const override;
};

}  // namespace viza::print::layouts
